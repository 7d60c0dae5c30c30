/*
 * Sets up the one OpenSSL context, held by a libre tls object, that serves both accepted and
 * dialled SIP connections, and checks the servers that are dialled. tlsNames works out from the
 * settings which name is dialled over TLS, and open takes that list and configures the context. As
 * a client handshake starts, onHandshake turns verification on, and onVerify compares the server's
 * certificate with the names. A rejection leaves its reason in refusal until takeRefusal collects
 * it. The context keeps a plain pointer to the SipTls, which must therefore not move or go away
 * while connections use it.
 */
#include "SipTls.h"

#include "TlsFiles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <utility>

namespace TarvikSip {

namespace {

// One index for the whole process, reserved at the first call: open stores the SipTls under it and
// engineOf reads it back, as OpenSSL's callbacks receive no pointer of ours.
int engineIndex()
{
    static const int Index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return Index;
}

SipTls *engineOf(const SSL *ssl)
{
    return static_cast<SipTls *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), engineIndex()));
}

// TLS 1.2 with forward secrecy and AEAD only: no RSA key exchange, no CBC
// (LUCKY13). ECDSA and RSA certificates alike; TLS 1.3's order.
constexpr const char *Tls12Suites = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// Every certificate of the PEM into the context's trust store.
bool trust(SSL_CTX *context, const std::string &pem)
{
    // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged
    // until BIO_free.
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return false;
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    int added = 0;
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference to the certificate, so ours is released either way.
        added += X509_STORE_add_cert(store, certificate) == 1;
        X509_free(certificate);
    }
    BIO_free(bio);
    // The loop ends with a failed read, which is also how the end of the text shows. The error it
    // queues is cleared so that a later TLS call does not take it for its own.
    ERR_clear_error();
    return added > 0;
}

bool validFor(X509 *certificate, const std::string &name)
{
    // Null when name is not a numeric address, which picks the check: an address is compared with
    // the certificate's IP entries, anything else as a host name.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(name.c_str());
    const bool valid = ip ? X509_check_ip(certificate, ASN1_STRING_get0_data(ip), std::size_t(ASN1_STRING_length(ip)), 0) == 1
                          : X509_check_host(certificate, name.c_str(), name.size(), 0, nullptr) == 1;
    ASN1_OCTET_STRING_free(ip);
    return valid;
}

} // namespace

TarvikBoard::Result<std::vector<std::string>> tlsNames(const SipSettings &settings)
{
    const auto overTls = [&](const SipUri &uri) {
        // Without a transport only a name without a port may lead to TLS
        // (by NAPTR or SRV); the rest is UDP.
        return uri.transport == Transport::Tls ||
            (!uri.transportGiven && uri.port == 0 && !parseIpAddress(uri.host) && settings.listensOn(Transport::Tls));
    };
    std::vector<std::pair<std::string, std::string>> dialled; // name, the key that names it
    if (settings.outboundProxy && overTls(*settings.outboundProxy))
        dialled.emplace_back(settings.outboundProxy->host, "sip.outbound_proxy");
    // An outbound proxy takes the place of every registrar as the server dialled, so the
    // registrars' names count only without one.
    for (const CardRegistration &registration : settings.registrations) {
        if (!settings.outboundProxy && overTls(registration.registrar))
            dialled.emplace_back(registration.registrar.host, "card." + std::to_string(registration.card) + ".register");
    }
    std::vector<std::string> names;
    for (const auto &[name, key] : dialled) {
        // names never holds more than one entry, so comparing with the front is enough. Two cards
        // on the same host leave one name; a different host on card 3 fails, and the message names
        // card.3.register.
        if (!names.empty() && names.front() != name)
            return TarvikBoard::fail(
                QString::fromStdString("dois nomes discados por TLS (" + names.front() + " e " + name + ", em " + key +
                                       "): cada conexão TLS aberta pela placa é conferida contra um só nome, porque a "
                                       "pilha SIP não diz a qual servidor cada conexão vai; use um só provedor por TLS, "
                                       "ou ponha os outros em transport=udp ou tcp"));
        if (names.empty())
            names.push_back(name);
    }
    return names;
}

SipTls::~SipTls()
{
    mem_deref(tls);
}

std::string SipTls::open(const SipSettings &settings, std::vector<std::string> dialled)
{
    names = std::move(dialled);
    // Despite its name this method negotiates the version; the minimum set below is what rules out
    // everything before TLS 1.2. The cipher list covers TLS 1.2 only, as TLS 1.3 suites are set by
    // another call.
    int err = tls_alloc(&tls, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err)
        return "não foi possível criar o contexto TLS: " + std::string(std::strerror(err));
    SSL_CTX *context = static_cast<SSL_CTX *>(tls_openssl_context(tls));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, Tls12Suites) != 1) {
        ERR_clear_error();
        return "a OpenSSL desta máquina não tem as cifras TLS 1.2 com ECDHE e AES-GCM ou ChaCha20-Poly1305: "
               "instale uma OpenSSL 1.1.1 ou mais nova";
    }
    // A client's first choice may be weaker than ours.
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Must be in place before the first handshake: without it onVerify finds no SipTls and refuses
    // every server.
    SSL_CTX_set_ex_data(context, engineIndex(), this);
    if (settings.tlsIdentity) {
        if (const std::string problem = useIdentity(context, settings.tlsIdentity->pem); !problem.empty())
            return "o certificado de sip.tls_certificate (\"" + settings.tlsIdentity->path +
                "\") não foi aceito: " + problem;
    }
    // Authorities from the settings replace the system's default ones; they are not added to them.
    const bool trusted = settings.tlsAuthorities.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                                         : trust(context, settings.tlsAuthorities);
    if (!trusted)
        return "não foi possível carregar as autoridades certificadoras de sip.tls_ca";
    // Servers we dial are checked; callers that dial us are not asked for
    // a certificate. libre creates both kinds of connection from this one
    // context, so the check is turned on per connection, as it starts.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_info_callback(context, onHandshake);
    return {};
}

// The hello is not written yet: the server still learns which name we want.
void SipTls::onHandshake(const SSL *ssl, int where, int)
{
    // where is a set of bits, hence the mask. Connections we accept leave here and keep the
    // context's SSL_VERIFY_NONE.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(ssl))
        return;
    auto *connection = const_cast<SSL *>(ssl);
    SSL_set_verify(connection, SSL_VERIFY_PEER, onVerify);
    const SipTls *self = engineOf(ssl);
    // The name sent in the hello may only be a host name, so a numeric address is left out. With
    // no single name there is nothing certain to send.
    if (self && self->names.size() == 1 && !parseIpAddress(self->names.front()))
        SSL_set_tlsext_host_name(connection, self->names.front().c_str());
}

// OpenSSL calls this as it goes through the chain, with preverified telling its own verdict;
// returning 0 ends the handshake, and 1 lets it go on.
int SipTls::onVerify(int preverified, X509_STORE_CTX *store)
{
    const auto *ssl = static_cast<const SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SipTls *self = ssl ? engineOf(ssl) : nullptr;
    if (!self)
        return 0;
    if (!preverified) {
        const int error = X509_STORE_CTX_get_error(store);
        self->refuse(std::string("certificado do servidor recusado: ") + X509_verify_cert_error_string(error) +
                     " (confira sip.tls_ca)");
        return 0;
    }
    // Depths above 0 are the issuers, which do not carry the server's name; only the server's own
    // certificate, at depth 0, is compared with the names.
    if (X509_STORE_CTX_get_error_depth(store) > 0)
        return 1;
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    // With no names nothing can match, so the server is refused rather than accepted unchecked.
    for (const std::string &name : self->names) {
        if (validFor(certificate, name))
            return 1;
    }
    std::string dialled;
    for (const std::string &name : self->names)
        dialled += (dialled.empty() ? "" : ", ") + name;
    self->refuse("o certificado do servidor não vale para " + (dialled.empty() ? std::string("nenhum nome discado") : dialled));
    return 0;
}

void SipTls::refuse(const std::string &why)
{
    // Only the latest reason is kept; one not yet taken is overwritten.
    refusal = why;
}

std::string SipTls::takeRefusal()
{
    // Leaves refusal empty, so that a reason is handed out once and not blamed for a later
    // failure.
    return std::exchange(refusal, {});
}

} // namespace TarvikSip
