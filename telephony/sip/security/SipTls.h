// The TLS context of the SIP transports: TLS 1.2 or later, 1.2 with ECDHE and
// AEAD suites only, picked in our order when we serve; our certificate
// for callers that reach us over TLS; and, for connections we open
// (registrars, proxies), a certificate chain checked against sip.tls_ca (or
// the system's authorities) and valid for one of the names we dial.
// Callers connecting to us are not asked for a certificate: sip.allow
// decides who may call.
#pragma once

#include "LibreHeaders.h"
#include "Result.h"
#include "SipSettings.h"

#include <string>
#include <vector>

struct ssl_st;
struct x509_store_ctx_st;

namespace TarvikSip {

// The one host name we dial over TLS (a registrar's, or the outbound
// proxy's), or none; two different ones are refused.
TarvikBoard::Result<std::vector<std::string>> tlsNames(const SipSettings &settings);

class SipTls
{
public:
    SipTls() = default;
    ~SipTls();

    SipTls(const SipTls &) = delete;
    SipTls &operator=(const SipTls &) = delete;

    // Empty, or why not in Portuguese. names are the hosts of the URIs we
    // dial over TLS: a server's certificate must be valid for one of them.
    std::string open(const SipSettings &settings, std::vector<std::string> names);
    struct tls *context() const { return tls; }

    // Why the last server certificate was refused, once: empty when none was.
    std::string takeRefusal();

private:
    static int onVerify(int preverified, ::x509_store_ctx_st *store);
    static void onHandshake(const ::ssl_st *ssl, int where, int value);

    void refuse(const std::string &why);

    struct tls *tls = nullptr;
    std::vector<std::string> names;
    std::string refusal;
};

} // namespace TarvikSip
