/*
 * Walks a PEM text block by block, gathers its certificates and first usable private key, and
 * judges whether they belong together. Checking and loading share that decoding and that
 * judgement, so a PEM refused by one is refused by the other with the same words; loading then
 * hands the parts to an SSL_CTX. Authorities hold no secret and take a shorter way through an
 * ordinary PEM read. The functions that decode or call OpenSSL to judge or load clear its error
 * queue before they return.
 */
#include "TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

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
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads the text where it lies: a read-only memory BIO copies nothing.
std::unique_ptr<BIO, BioFree> reader(std::string_view pem)
{
    // The BIO points into the caller's bytes, so pem must outlive it.
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), int(pem.size())));
}

// One block of a PEM read with PEM_FLAG_SECURE: its name, headers and DER
// are in the secure heap, and wiped as they go.
class PemBlock
{
public:
    PemBlock() = default;
    ~PemBlock()
    {
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(der, std::size_t(length));
    }
    PemBlock(const PemBlock &) = delete;
    PemBlock &operator=(const PemBlock &) = delete;

    // The next block, or false at the end.
    bool read(BIO *bio)
    {
        // Call it once per object: a second read would overwrite the pointers the destructor
        // frees.
        return PEM_read_bio_ex(bio, &name, &header, &der, &length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1;
    }
    // Needs a successful read first, as name is null until then.
    bool named(const char *wanted) const { return std::strcmp(name, wanted) == 0; }
    bool encrypted() const { return header && std::strstr(header, "ENCRYPTED") != nullptr; }
    const unsigned char *data() const { return der; }
    long size() const { return length; }

private:
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long length = 0;
};

struct Identity
{
    std::vector<Certificate> certificates; // ours first, then its chain
    PrivateKey key;
};

// A passphrase shows in two ways: older key formats say ENCRYPTED in the block's header, while
// PKCS#8 uses a different block name, which matches none of these.
bool isPlainKey(const PemBlock &block)
{
    return (block.named(PEM_STRING_PKCS8INF) || block.named(PEM_STRING_RSA) || block.named(PEM_STRING_ECPRIVATEKEY)) &&
        !block.encrypted();
}

// A key with a passphrase would need one typed at every start: it is not
// taken here rather than asked for on a terminal.
Identity decodeIdentity(const SecretBytes &pem)
{
    Identity identity;
    const auto bio = reader(pem.view());
    if (!bio)
        return identity;
    for (;;) {
        PemBlock block;
        if (!block.read(bio.get()))
            break;
        // The d2i calls move the pointer they are given, so they get a copy and the block keeps
        // the one it must free.
        const unsigned char *der = block.data();
        if (block.named(PEM_STRING_X509)) {
            if (Certificate certificate{d2i_X509(nullptr, &der, block.size())})
                identity.certificates.push_back(std::move(certificate));
        } else if (!identity.key && isPlainKey(block)) {
            // A block that does not decode leaves key null, so a later one is still tried; after
            // the first success the rest are passed over.
            identity.key.reset(d2i_AutoPrivateKey(nullptr, &der, block.size()));
        }
    }
    // Running out of blocks also queues an OpenSSL error, which a later TLS call on this thread
    // could take for its own.
    ERR_clear_error();
    return identity;
}

std::string problemOf(const Identity &identity)
{
    if (identity.certificates.empty())
        return "não há certificado (BEGIN CERTIFICATE) no arquivo";
    if (!identity.key)
        return "não há chave privada sem senha (BEGIN PRIVATE KEY) no arquivo";
    if (X509_check_private_key(identity.certificates.front().get(), identity.key.get()) != 1) {
        ERR_clear_error();
        return "a chave privada não corresponde ao certificado";
    }
    return {};
}

} // namespace

std::string checkIdentity(const SecretBytes &pem)
{
    return problemOf(decodeIdentity(pem));
}

std::string useIdentity(SSL_CTX *context, const SecretBytes &pem)
{
    const Identity identity = decodeIdentity(pem);
    if (std::string problem = problemOf(identity); !problem.empty())
        return problem;
    // The certificate goes in first because the chain calls act on the context's current one.
    // Clearing the chain keeps a repeated call from adding to the old one.
    bool used = SSL_CTX_use_certificate(context, identity.certificates.front().get()) == 1 &&
        SSL_CTX_clear_chain_certs(context) == 1;
    // add1 takes its own reference, so identity still frees its certificates on return.
    for (std::size_t i = 1; used && i < identity.certificates.size(); ++i)
        used = SSL_CTX_add1_chain_cert(context, identity.certificates[i].get()) == 1;
    used = used && SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1;
    ERR_clear_error();
    return used ? std::string() : "a OpenSSL recusou o certificado ou a chave";
}

// Reads up to the first certificate only; what follows it is not looked at.
std::string checkAuthorities(const std::string &pem)
{
    const auto bio = reader(pem);
    const Certificate first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return first ? std::string() : "não há certificado (BEGIN CERTIFICATE) no arquivo";
}

} // namespace TarvikSip
