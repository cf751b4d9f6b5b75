// Hex and key fingerprints: the hex of bytes that matter (leading zeros, the upper half), and a
// key's fingerprint checked against openssl and sha256sum, from the public and the private key.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <string>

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
