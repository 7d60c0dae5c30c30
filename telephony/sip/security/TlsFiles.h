// The PEM files TLS uses, checked when the driver starts rather than found
// wrong at the first call. Our identity's PEM is decoded in secure memory,
// block by block, so that neither the key's base64 nor its DER lands in
// ordinary memory on the way to OpenSSL.
#pragma once

#include "SecretBytes.h"

#include <string>

struct ssl_ctx_st;

namespace TarvikSip {

// Empty, or why the PEM does not hold a certificate with its matching
// private key, in Portuguese.
std::string checkIdentity(const SecretBytes &pem);
// The PEM's certificate, the chain after it and its private key into
// context: empty, or why not (as checkIdentity says it).
std::string useIdentity(ssl_ctx_st *context, const SecretBytes &pem);
// Empty, or why the PEM holds no certificate.
std::string checkAuthorities(const std::string &pem);

} // namespace TarvikSip
