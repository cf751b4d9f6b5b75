// The one description of a report's files: every role's name in the report area, in the
// manifest and at a destination, the delivery order, and a file's role found back from its name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dax_audit_report_set.h"
#include "dax_test.h"

namespace {

TEST(ReportSet, NamesOfEveryRole)
{
    dax_test::temp_root root{false};
    root.use_in_process();
    const std::string area = root.dir + "/var/log/dax_audit";
    struct Case {
        audit_report_role role;
        std::string area_path, listed, at_destination;
    };
    const Case cases[] = {
        {AUDIT_REPORT_XML, area + "/R-1.xml", "R-1.xml", "/mnt/d/C.xml"},
        {AUDIT_REPORT_SIGNATURE, area + "/R-1_sign.xml", "R-1_sign.xml", "/mnt/d/C_sign.xml"},
        {AUDIT_REPORT_HTML, area + "/html/R-1.html", "html/R-1.html", "/mnt/d/C.html"},
        {AUDIT_REPORT_PDF, area + "/pdf/R-1.pdf", "pdf/R-1.pdf", "/mnt/d/C.pdf"},
        {AUDIT_REPORT_MANIFEST, area + "/R-1.sha256", "R-1.sha256", "/mnt/d/C.sha256"},
        {AUDIT_REPORT_MANIFEST_SIG, area + "/R-1.sha256.sig", "R-1.sha256.sig",
         "/mnt/d/C.sha256.sig"},
        {AUDIT_REPORT_TOKEN, area + "/R-1.tsr", "R-1.tsr", "/mnt/d/C.tsr"},
        {AUDIT_REPORT_LEDGER_LINE, area + "/R-1.ledger", "R-1.ledger", "/mnt/d/C.ledger"},
    };
    static_assert(std::size(cases) == AUDIT_REPORT_ROLES);
    const audit_report_paths paths = audit_report_paths_of("R-1");
    for (const Case &c : cases) {
        SCOPED_TRACE(audit_report_set[c.role].what);
        EXPECT_EQ(audit_report_set[c.role].role, c.role) << "the table is in role order";
        EXPECT_EQ(paths.of(c.role), c.area_path);
        EXPECT_EQ(audit_report_listed_name(c.role, "R-1"), c.listed);
        EXPECT_EQ(audit_report_destination(c.role, "/mnt/d/C"), c.at_destination);
        std::string name;
        EXPECT_EQ(audit_report_role_of(c.area_path, &name), c.role);
        EXPECT_EQ(name, "R-1");
        EXPECT_EQ(audit_report_role_of(c.at_destination, &name), c.role);
        EXPECT_EQ(name, "C");
    }
    std::string untouched = "kept";
    EXPECT_EQ(audit_report_role_of("/x/notes.txt", &untouched), -1);
    EXPECT_EQ(audit_report_role_of(".xml", &untouched), -1) << "a suffix alone names nothing";
    EXPECT_EQ(untouched, "kept");
}

TEST(ReportSet, EveryFileIsDeliveredOnceTheReportLast)
{
    std::set<int> seen;
    for (audit_report_role r : AUDIT_DELIVERY_ORDER) {
        EXPECT_LT(r, AUDIT_REPORT_FILES);
        EXPECT_TRUE(seen.insert(r).second);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), AUDIT_REPORT_FILES);
    EXPECT_EQ(AUDIT_DELIVERY_ORDER[AUDIT_REPORT_FILES - 1], AUDIT_REPORT_XML);
}

} // namespace
