/*
 * Makes a short-lived TLS identity in memory with OpenSSL. makeIdentityPem creates a key, has a
 * certificate built over it and signed with it, and joins the PEM text of both; the handles free
 * the OpenSSL objects on return.
 */
#include "TestIdentity.h"

#include <openssl/pem.h>

KeyHandle makeKey()
{
    return KeyHandle(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

CertificateHandle selfSignedCertificate(EVP_PKEY *key)
{
    CertificateHandle certificate(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("board"), -1, -1, 0);
    // Copies the subject, so the CN must already be in it.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    X509_set_pubkey(certificate.get(), key);
    // The signature covers the fields set above; a later change would make it invalid.
    X509_sign(certificate.get(), key, EVP_sha256());
    return certificate;
}

std::string pemOf(const std::function<int(BIO *)> &write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (write(bio.get()) != 1)
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so it is copied before bio is freed.
    return std::string(data, std::size_t(size));
}

std::string makeIdentityPem()
{
    const KeyHandle key = makeKey();
    const CertificateHandle certificate = selfSignedCertificate(key.get());
    return pemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate.get()); }) + pemOf([&](BIO *bio) {
               return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
           });
}
