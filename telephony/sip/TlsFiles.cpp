/*
 * Checks PEM text with OpenSSL and answers with an empty string or a message in Portuguese. Each
 * check parses what it needs from memory, clears OpenSSL's error queue, and only then picks its
 * answer.
 */
#include "TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace TarvikSip {

namespace {

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

// The BIO reads the string's own bytes without copying them, so pem must outlive it.
std::unique_ptr<BIO, BioFree> reader(const std::string &pem)
{
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), int(pem.size())));
}

std::unique_ptr<X509, X509Free> firstCertificate(const std::string &pem)
{
    auto bio = reader(pem);
    return std::unique_ptr<X509, X509Free>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

std::string checkIdentity(const std::string &pem)
{
    const auto certificate = firstCertificate(pem);
    // A new reader from the start, because the first has moved past the certificate and the key
    // may come before it.
    auto bio = reader(pem);
    // A key with a passphrase would need one typed at every start: refused
    // here (the callback gives none) rather than asked for on a terminal.
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
            : nullptr);
    // Failed parsing leaves entries in the thread's error queue, which a later TLS call could take
    // for its own.
    ERR_clear_error();
    if (!certificate)
        return "não há certificado (BEGIN CERTIFICATE) no arquivo";
    if (!key)
        return "não há chave privada sem senha (BEGIN PRIVATE KEY) no arquivo";
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return "a chave privada não corresponde ao certificado";
    }
    return {};
}

std::string checkAuthorities(const std::string &pem)
{
    // Only the first certificate is parsed; what follows it is not looked at.
    const bool found = firstCertificate(pem) != nullptr;
    ERR_clear_error();
    return found ? std::string() : "não há certificado (BEGIN CERTIFICATE) no arquivo";
}

} // namespace TarvikSip
