/*
 * Feeds PEM text to checkIdentity and checkAuthorities and reads the verdict they return as a
 * string. makePems builds the material in memory: a certificate signed with its own key, an
 * unrelated key, and the first key again under a passphrase. The tests join these pieces in
 * different ways; an empty verdict means accepted, while a refusal is recognised by a fragment of
 * its Portuguese message, so one reason cannot pass for another.
 */
#include "TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

std::string pemOf(const std::function<int(BIO *)> &write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(write(bio.get()), 1);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns these bytes and does not end them with a zero, so they are copied by length
    // before bio is freed.
    return std::string(data, std::size_t(size));
}

// A self-signed certificate and keys, made here so that the test needs no files.
Pems makePems()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("board"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    Pems pems;
    pems.certificate = pemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    pems.key = pemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    pems.otherKey = pemOf([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    static char passphrase[] = "pass";
    pems.encryptedKey = pemOf([&](BIO *bio) {
        // With no callback, OpenSSL takes the last argument as the zero-terminated passphrase.
        return PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase);
    });
    return pems;
}

TEST(TlsFiles, AnIdentityIsACertificateWithItsOwnKey)
{
    const Pems pems = makePems();
    EXPECT_EQ(checkIdentity(pems.certificate + pems.key), "");
    EXPECT_EQ(checkIdentity(pems.key + pems.certificate), "");
    EXPECT_NE(checkIdentity(pems.certificate + pems.otherKey).find("não corresponde"), std::string::npos);
    EXPECT_NE(checkIdentity(pems.certificate).find("não há chave privada"), std::string::npos);
    // This is the matching key, so only its encryption can cause the refusal.
    EXPECT_NE(checkIdentity(pems.certificate + pems.encryptedKey).find("sem senha"), std::string::npos);
    EXPECT_NE(checkIdentity(pems.key).find("não há certificado"), std::string::npos);
}

TEST(TlsFiles, AuthoritiesMustHoldACertificate)
{
    const Pems pems = makePems();
    EXPECT_EQ(checkAuthorities(pems.certificate), "");
    EXPECT_NE(checkAuthorities(pems.key).find("não há certificado"), std::string::npos);
    EXPECT_NE(checkAuthorities("").find("não há certificado"), std::string::npos);
}

} // namespace
