// Hex and key fingerprints: the hex of bytes that matter (leading zeros, the upper half) both
// ways, a key's fingerprint checked against openssl and sha256sum, from the public and the
// private key, and the incremental digest against the one-shot digests.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audit_crypto.h"
#include "dax_test.h"
#include "handles.h"

namespace {

TEST(AuditHex, Bytes)
{
    struct Case {
        std::string bytes;
        const char *hex;
    };
    const Case cases[] = {
        {"", ""},
        {std::string(1, '\0'), "00"},
        {"\x0a\xff", "0aff"},
        {std::string("\x00\x01\x7f\x80\xfe", 5), "00017f80fe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(audit_hex(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                            c.bytes.size()),
                  c.hex);
    }
}

TEST(AuditHex, DecodesWhatItWritesAndRefusesWhatIsNoHex)
{
    struct Case {
        const char *hex;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"00017f80fe", true, std::string("\x00\x01\x7f\x80\xfe", 5)},
        {"0AfF", true, "\x0a\xff"},
        {"", false, ""},
        {"abc", false, ""},
        {"0g", false, ""},
        {"0 ", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<unsigned char> out{9};
        EXPECT_EQ(audit_unhex(c.hex, &out), c.ok);
        if (c.ok)
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
        else
            EXPECT_EQ(out, std::vector<unsigned char>{9}) << "untouched on failure";
    }
    EXPECT_TRUE(audit_is_sha256_hex(std::string(64, 'a')));
    EXPECT_FALSE(audit_is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(audit_is_sha256_hex(std::string(63, 'a')));
}

TEST(AuditDigest, PiecesGiveTheDigestsOfTheWhole)
{
    std::string data;
    for (int i = 0; i < 100000; i++) data += static_cast<char>(i * 7);
    audit_digest d;
    ASSERT_EQ(d.start(), 0);
    for (size_t at = 0, n = 0; at < data.size(); at += n, n = n * 2 + 1)
        ASSERT_EQ(d.update(data.data() + at, std::min(n, data.size() - at)), 0);
    audit_file_digest got;
    ASSERT_EQ(d.finish(&got), 0);
    unsigned char sha[AUDIT_SHA256_LEN], md5[AUDIT_MD5_LEN];
    audit_sha256(data.data(), data.size(), sha);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md5, &len, EVP_md5(), nullptr);
    EXPECT_EQ(audit_hex(got.sha256, AUDIT_SHA256_LEN), audit_hex(sha, sizeof sha));
    EXPECT_EQ(audit_hex(got.md5, AUDIT_MD5_LEN), audit_hex(md5, sizeof md5));
    // A finished stream takes nothing more until it is started again.
    EXPECT_EQ(d.update("x", 1), -EIO);
    EXPECT_EQ(d.finish(&got), -EIO);
    // The SHA-256 alone, as a copy's check takes it: the MD5 stays zero.
    ASSERT_EQ(d.start(false), 0);
    ASSERT_EQ(d.update(data.data(), data.size()), 0);
    audit_file_digest sha_only;
    ASSERT_EQ(d.finish(&sha_only), 0);
    EXPECT_EQ(audit_hex(sha_only.sha256, AUDIT_SHA256_LEN), audit_hex(sha, sizeof sha));
    EXPECT_EQ(audit_hex(sha_only.md5, AUDIT_MD5_LEN), std::string(32, '0'));
}

TEST(AuditKeyFingerprint, WhatOpensslAndSha256sumSay)
{
    dax_test::temp_root root;
    auto r = dax_test::run({"/bin/sh", "-c",
                            "openssl pkey -pubin -in '" + root.pubkey_file +
                                "' -outform DER | sha256sum"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = r.out.substr(0, 64);

    bio_ptr pub(BIO_new_file(root.pubkey_file.c_str(), "r"));
    evp_pkey_ptr pub_key(PEM_read_bio_PUBKEY(pub.get(), nullptr, nullptr, nullptr));
    bio_ptr priv(BIO_new_file(root.key_file.c_str(), "r"));
    evp_pkey_ptr priv_key(PEM_read_bio_PrivateKey(priv.get(), nullptr, nullptr,
                                                  const_cast<char *>(root.passphrase.c_str())));
    ASSERT_TRUE(pub_key && priv_key);
    for (EVP_PKEY *key : {pub_key.get(), priv_key.get()}) {
        std::string fp = "untouched";
        ASSERT_EQ(audit_key_fingerprint(key, &fp), 0);
        EXPECT_EQ(fp, want);
    }
    std::string fp = "untouched";
    EXPECT_EQ(audit_key_fingerprint(nullptr, &fp), -EINVAL);
    EXPECT_EQ(fp, "untouched");
}

} // namespace
