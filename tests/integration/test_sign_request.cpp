// Sign requests through the real daemon: a file named by an event gets its signature file,
// which daxaudit verify accepts with the unit's public key, whatever task number the event
// carries; failures are logged, leave no signature file and keep the daemon serving; the pass
// phrase never reaches the log.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dax_test.h"

namespace {

namespace fs = std::filesystem;
using dax_test::run_result;

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

class SignRequest : public ::testing::Test {
  protected:
    dax_test::temp_root root;
    dax_test::daemon_proc daemon{root};
    std::string media = root.dir + "/media/usb0";

    void SetUp() override
    {
        fs::create_directories(media);
        dax_test::write_file(media + "/image.E01", std::string(300000, 'e') + "evidence\n");
    }
    static std::string request(const std::string &dir, const std::string &file,
                               const std::string &sign)
    {
        return "AUDIT_EVNT_SIGN_FILE|{[Path=" + dir + "][Report=" + file + "][Sign=" + sign + "]}";
    }
    void send(int task, const std::string &args)
    {
        run_result r = dax_test::daxaudit(root, {"send", std::to_string(task), "20", args});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> media_files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(media))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SignRequest, SignedFileVerifiesWithTheUnitKeyWhateverTheTaskNumber)
{
    ASSERT_TRUE(daemon.start()) << root.log();
    // Task 2 runs meanwhile: a sign request carrying its number writes nothing to its trecord.
    run_result r =
        dax_test::daxaudit(root, {"send", "2", "0", "AUDIT_EVNT_TASK_START|{[Method=Copy]}"});
    ASSERT_EQ(r.status, 0) << r.err;

    for (int task : {2, 7, -1, 300}) {
        SCOPED_TRACE("task " + std::to_string(task));
        const std::string sign = "image-" + std::to_string(task) + "_sign.xml";
        send(task, request(media, "image.E01", sign));
        ASSERT_TRUE(dax_test::wait_until([&] { return dax_test::exists(media + "/" + sign); }))
            << root.log();
        EXPECT_TRUE(dax_test::wait_for_log(root, "Signing file '" + media + "/image.E01' - '" +
                                                     media + "/" + sign + "'"));
        // The signed file's manifest follows its signature file.
        const std::string manifest_sig =
            media + "/" + sign.substr(0, sign.size() - 4) + ".sha256.sig";
        ASSERT_TRUE(dax_test::wait_until([&] { return dax_test::exists(manifest_sig); }))
            << root.log();
        run_result v = dax_test::daxaudit(root, {"verify", media + "/image.E01", media + "/" + sign,
                                                 "--pubkey", root.pubkey_file});
        // The unit's key vouches for the file, as a file signed on request: never as a report.
        EXPECT_EQ(v.status, 5) << v.out << v.err;
        EXPECT_TRUE(has(v.out, "key:       ok")) << v.out;
        EXPECT_TRUE(has(v.out, "verdict:   signed on request by this unit's key: not a report\n"))
            << v.out;
    }
    for (const auto &e : fs::directory_iterator(root.path("/var/run/dax_audit")))
        EXPECT_FALSE(has(dax_test::read_file(e.path()), "AUDIT_EVNT_SIGN_FILE")) << e.path();
    EXPECT_TRUE(daemon.running());
    EXPECT_FALSE(has(root.log(), root.passphrase)) << "pass phrase in the log";
}

TEST_F(SignRequest, FailuresAreLoggedAndWriteNothing)
{
    // A pass phrase file that others may read still works, with a warning naming it.
    chmod(root.passphrase_file.c_str(), 0644);
    ASSERT_TRUE(daemon.start()) << root.log();
    EXPECT_TRUE(dax_test::wait_for_log(root, "'" + root.passphrase_file +
                                                 "' is readable by group or others"));

    send(4, request(media, "missing.E01", "missing_sign.xml"));
    EXPECT_TRUE(dax_test::wait_for_log(root, "failed to generate MD5")) << root.log();
    send(4, "AUDIT_EVNT_SIGN_FILE|{[Path=" + media + "][Report=image.E01]}");
    EXPECT_TRUE(dax_test::wait_for_log(
        root, "Processing Event: AUDIT_EVNT_SIGN_FILE|{[Path=" + media + "][Report=image.E01]}"));
    fs::rename(root.key_file, root.key_file + ".away");
    send(4, request(media, "image.E01", "image_sign.xml"));
    EXPECT_TRUE(dax_test::wait_for_log(root, "failed to generate signature")) << root.log();
    EXPECT_TRUE(has(root.log(), "Certificate File not Found"));

    EXPECT_EQ(media_files(), std::vector<std::string>{"image.E01"});
    // Once the key is back, the next request succeeds: nothing was cached from the failure.
    fs::rename(root.key_file + ".away", root.key_file);
    send(4, request(media, "image.E01", "image_sign.xml"));
    EXPECT_TRUE(dax_test::wait_until([&] { return dax_test::exists(media + "/image_sign.xml"); }));
    EXPECT_TRUE(daemon.running());
    EXPECT_FALSE(has(root.log(), root.passphrase)) << "pass phrase in the log";
}

TEST_F(SignRequest, WrongPassPhraseFailsWithOpensslReason)
{
    dax_test::write_file(root.passphrase_file, "not the unit's pass phrase\n", 0600);
    ASSERT_TRUE(daemon.start()) << root.log();
    send(9, request(media, "image.E01", "image_sign.xml"));
    EXPECT_TRUE(dax_test::wait_for_log(root, "failed to generate signature")) << root.log();
    EXPECT_EQ(dax_test::log_lines(root, "PEM_read_bio_* failed").size(), 1u) << root.log();
    EXPECT_EQ(media_files(), std::vector<std::string>{"image.E01"});
    EXPECT_TRUE(daemon.running());
}

} // namespace
