// Secrets are held in OpenSSL's secure heap, moved but never copied.
#include "SecretBytes.h"
#include "SecureMemory.h"

#include <openssl/crypto.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using TarvikSip::SecretBytes;

TEST(SecretBytes, HeldInTheSecureHeap)
{
    // This has to come before the first secret is made. Until the secure heap is set up, OpenSSL
    // serves secure allocations from the ordinary heap, and the CRYPTO_secure_allocated check
    // below would fail. An empty string means no error.
    ASSERT_EQ(TarvikSip::prepareSecureMemory(), "");
    const SecretBytes joined = SecretBytes::joined({"Authorization: ", "Digest response=\"5e\"", "\r\n"});
    EXPECT_EQ(joined.view(), "Authorization: Digest response=\"5e\"\r\n");
    EXPECT_STREQ(joined.c_str(), "Authorization: Digest response=\"5e\"\r\n") << "NUL-terminated for C";
    EXPECT_TRUE(CRYPTO_secure_allocated(joined.data()));
    // Taken while joined is still alive, so its bytes are in the baseline and the later comparison
    // measures password alone.
    const std::size_t used = CRYPTO_secure_used();
    {
        const SecretBytes password = SecretBytes::copyOf("s3cr3t-P4ss");
        EXPECT_GT(CRYPTO_secure_used(), used);
    }
    EXPECT_EQ(CRYPTO_secure_used(), used) << "a secret gives its secure memory back as it goes";
}

TEST(SecretBytes, MovesTheBytesNeverCopiesThem)
{
    SecretBytes first = SecretBytes::copyOf("s3cr3t-P4ss");
    const char *bytes = first.data();
    SecretBytes second = std::move(first);
    // Equal addresses show that the buffer itself changed hands; a copy would have the same text
    // elsewhere.
    EXPECT_EQ(second.data(), bytes);
    EXPECT_TRUE(first.empty()); // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing
    EXPECT_STREQ(first.c_str(), ""); // NOLINT(bugprone-use-after-move)
    SecretBytes third;
    third = std::move(second);
    EXPECT_EQ(third.data(), bytes);
    EXPECT_EQ(third.view(), "s3cr3t-P4ss");
}

} // namespace
