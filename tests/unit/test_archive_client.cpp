// The archive client's own parts that need no store: the URL, the credentials file as an
// attacker on the unit would shape it, the key encoding, and what each kind of answer means for
// a shipment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dax_audit_archive.h"
#include "dax_test.h"

using namespace dax_test;

namespace {

TEST(ArchiveUrl, PathStyleUrlsAndTheirRefusals)
{
    struct Case {
        const char *url;
        bool ok;
        const char *endpoint, *bucket, *prefix;
    };
    static const Case cases[] = {
        {"http://127.0.0.1:7480/evidence", true, "http://127.0.0.1:7480", "evidence", ""},
        {"https://s3.lab.example/evidence/units/", true, "https://s3.lab.example", "evidence", "units"},
        {"http://h/evidence/a/b", true, "http://h", "evidence", "a/b"},
        {"ftp://h/evidence", false, "", "", ""},
        {"http://user:pw@h/evidence", false, "", "", ""},
        {"http:///evidence", false, "", "", ""},
        {"http://h/", false, "", "", ""},
        {"http://h/Evidence", false, "", "", ""},
        {"http://h/evidence/../other", false, "", "", ""},
        {"http://h/evidence/a?x=1", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        audit_archive_location where;
        std::string why;
        int rc = audit_archive_parse_url(c.url, &where, &why);
        EXPECT_EQ(rc == 0, c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(where.endpoint, c.endpoint);
            EXPECT_EQ(where.bucket, c.bucket);
            EXPECT_EQ(where.prefix, c.prefix);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(ArchiveCredentials, ReadLikeThePassPhraseAndNeverShown)
{
    temp_root root(false);
    const std::string good = root.dir + "/archive";
    write_file(good, "AKIDEXAMPLE\r\nsecret/Key+1\n", 0600);
    const std::string link = root.dir + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const std::string one = root.dir + "/one";
    write_file(one, "AKIDEXAMPLE\n", 0600);
    const std::string spaced = root.dir + "/spaced";
    write_file(spaced, "AKID EXAMPLE\nsecret-of-spaced\n", 0600);
    const std::string colon = root.dir + "/colon";
    write_file(colon, "AK:ID\nsecret-of-colon\n", 0600);
    const std::string dir = root.dir + "/dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        std::string path;
        bool ok;
        const char *why; // in the refusal
    };
    const Case cases[] = {
        {good, true, ""},
        {link, false, "symbolic link"},
        {one, false, "one per line"},
        {spaced, false, "character"},
        {colon, false, "character"},
        {dir, false, "directory"},
        {"relative/archive", false, "absolute"},
        {root.dir + "/none", false, "No such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        audit_archive_credentials creds;
        std::string why;
        EXPECT_EQ(creds.load(c.path.c_str(), &why) == 0, c.ok) << why;
        if (c.ok) {
            EXPECT_STREQ(creds.userpwd(), "AKIDEXAMPLE:secret/Key+1");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_STREQ(creds.userpwd(), "");
            EXPECT_EQ(why.find("secret-of"), std::string::npos) << why;
        }
    }
}

TEST(ArchiveKeys, EncodedOnceAndLedgerLinesSortByNumber)
{
    EXPECT_EQ(audit_s3_encode("lab/RVQ1/reports/CASE 17+x/CASE 17+x.xml"),
              "lab/RVQ1/reports/CASE%2017%2Bx/CASE%2017%2Bx.xml");
    EXPECT_EQ(audit_s3_encode("a/b~c_d.e-f", false), "a%2Fb~c_d.e-f");
    EXPECT_EQ(audit_archive_ledger_key("RVQ1", 42), "RVQ1/ledger/00000000000000000042");
    EXPECT_LT(audit_archive_ledger_key("RVQ1", 9), audit_archive_ledger_key("RVQ1", 10));
}

TEST(ArchiveAnswers, WhatARetryMendsAndWhatItDoesNot)
{
    struct Case {
        long status;
        const char *code;
        audit_outbox_result result;
        const char *words;
    };
    static const Case cases[] = {
        {0, "", AUDIT_OUTBOX_AGAIN, "Couldn't connect"},
        {503, "ServiceUnavailable", AUDIT_OUTBOX_AGAIN, "503"},
        {500, "", AUDIT_OUTBOX_AGAIN, "500"},
        {400, "BadDigest", AUDIT_OUTBOX_AGAIN, "BadDigest"},
        {403, "AccessDenied", AUDIT_OUTBOX_HELD, "policy forbids it"},
        {403, "InvalidAccessKeyId", AUDIT_OUTBOX_HELD, "credentials are not accepted"},
        {403, "SignatureDoesNotMatch", AUDIT_OUTBOX_HELD, "credentials are not accepted"},
        {400, "InvalidRequest", AUDIT_OUTBOX_HELD, "Object Lock"},
        {404, "NoSuchBucket", AUDIT_OUTBOX_HELD, "no such bucket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        audit_s3_reply r;
        r.status = c.status;
        r.code = c.code;
        r.error = c.status ? std::string(c.code) : "Couldn't connect to server";
        EXPECT_EQ(audit_archive_classify(r), c.result);
        EXPECT_NE(audit_archive_reply_text(r).find(c.words), std::string::npos)
            << audit_archive_reply_text(r);
    }
}

} // namespace
