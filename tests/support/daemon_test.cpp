// The shared set-up of the daemon's integration tests (see daemon_test.h).
#include "daemon_test.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "dax_audit_report_set.h"

namespace dax_test {

const std::vector<std::string> &delivered_suffixes()
{
    static const std::vector<std::string> suffixes = [] {
        std::vector<std::string> out;
        for (audit_report_role role : AUDIT_DELIVERY_ORDER)
            out.push_back(audit_report_set[role].suffix);
        return out;
    }();
    return suffixes;
}

void daemon_test::replay(const std::string &script)
{
    run_result r = daxaudit(root, {"replay", "-"}, script);
    ASSERT_EQ(r.status, 0) << r.err << root.log();
}

void daemon_test::wait_finished(int task, int result)
{
    std::string line = "Processed task finish <" + std::to_string(task) + ">";
    if (result != ANY_RESULT) line += ": result=" + std::to_string(result);
    ASSERT_TRUE(wait_for_log(root, line, std::chrono::seconds(60))) << line << "\n" << root.log();
}

std::string daemon_test::example(bool with_end)
{
    std::filesystem::create_directories(root.dir + "/mnt/dest1");
    std::filesystem::create_directories(root.dir + "/mnt/dest2");
    std::istringstream in(read_file(source_dir() + "/examples/verified-copy.events"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!with_end && line.rfind("2 19 ", 0) == 0) continue;
        for (size_t at; (at = line.find("@ROOT@")) != std::string::npos;)
            line.replace(at, 6, root.dir);
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> daemon_test::report_files(const std::string &name) const
{
    std::vector<std::string> out;
    for (audit_report_role role : AUDIT_DELIVERY_ORDER) {
        const audit_report_artefact &a = audit_report_set[role];
        out.push_back(reports + "/" + a.listed_as + name + a.suffix);
    }
    return out;
}

} // namespace dax_test
