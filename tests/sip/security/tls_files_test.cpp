/*
 * Checks, on PEM text built in memory, which mixes of certificate and key are accepted as an
 * identity, what an accepted one leaves in an SSL_CTX, and what counts as an authority. Keys are
 * generated anew on each makePems() call, so two calls give unrelated identities. An empty string
 * means accepted; a refusal is recognised by a fragment of its Portuguese reason, so rewording a
 * reason breaks these tests.
 */
#include "TlsFiles.h"

#include "SecureMemory.h"
#include "TestIdentity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace TarvikSip;

struct Pems
{
    std::string certificate; // signed with key
    std::string key;
    std::string otherKey;
    std::string encryptedKey;
};

// A self-signed certificate and keys.
Pems makePems()
{
    const KeyHandle key = makeKey();
    const KeyHandle other = makeKey();
    const CertificateHandle certificate = selfSignedCertificate(key.get());
    Pems pems;
    pems.certificate = pemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    pems.key = pemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    pems.otherKey = pemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // With neither kstr nor a callback given, OpenSSL reads the last argument as a null-terminated
    // passphrase. That parameter is a non-const pointer, hence an array and not a literal.
    static char passphrase[] = "pass";
    // The certificate's own key, so that a refusal comes from the encryption and not from a
    // mismatch.
    pems.encryptedKey = pemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
    });
    return pems;
}

std::string checked(const std::string &pem)
{
    return checkIdentity(SecretBytes::copyOf(pem));
}

TEST(TlsFiles, AnIdentityIsACertificateWithItsOwnKey)
{
    const Pems pems = makePems();
    EXPECT_EQ(checked(pems.certificate + pems.key), "");
    // Either order is taken: the key may come before its certificate.
    EXPECT_EQ(checked(pems.key + pems.certificate), "");
    EXPECT_NE(checked(pems.certificate + pems.otherKey).find("não corresponde"), std::string::npos);
    EXPECT_NE(checked(pems.certificate).find("não há chave privada"), std::string::npos);
    EXPECT_NE(checked(pems.certificate + pems.encryptedKey).find("sem senha"), std::string::npos);
    EXPECT_NE(checked(pems.key).find("não há certificado"), std::string::npos);
}

// The chain after our certificate goes to callers too, and the key's
// numbers land in the secure heap: OpenSSL 3 puts them there once it is set up.
TEST(TlsFiles, AnIdentityGoesIntoTheContextWithItsChain)
{
    const Pems pems = makePems();
    // Its certificate did not sign the first one; it only serves as a second certificate in the
    // text.
    const Pems issuer = makePems();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    ASSERT_EQ(prepareSecureMemory(), "");
    // Read after the heap is set up and before the key is loaded, so that the growth comes from
    // loading.
    const std::size_t securedBefore = CRYPTO_secure_used();
    ASSERT_EQ(useIdentity(context.get(), SecretBytes::copyOf(pems.certificate + issuer.certificate + pems.key)), "");
    EXPECT_GT(CRYPTO_secure_used(), securedBefore) << "the key, its PEM gone, is held in the secure heap";
    // Borrowed from the context, so not freed here; it stays null when there is no chain.
    STACK_OF(X509) *chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(context.get(), &chain), 1);
    // The chain leaves out the line's own certificate: two in the text, one here.
    EXPECT_EQ(chain ? sk_X509_num(chain) : 0, 1);
    EXPECT_EQ(SSL_CTX_check_private_key(context.get()), 1);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> refused(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    EXPECT_NE(useIdentity(refused.get(), SecretBytes::copyOf(pems.certificate + issuer.key)).find("não corresponde"),
              std::string::npos);
}

TEST(TlsFiles, AuthoritiesMustHoldACertificate)
{
    const Pems pems = makePems();
    EXPECT_EQ(checkAuthorities(pems.certificate), "");
    EXPECT_NE(checkAuthorities(pems.key).find("não há certificado"), std::string::npos);
    // Empty text is refused for the same reason as text with only a key.
    EXPECT_NE(checkAuthorities("").find("não há certificado"), std::string::npos);
}

} // namespace
