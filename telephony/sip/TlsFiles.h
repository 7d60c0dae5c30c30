// The PEM files TLS uses, checked when the driver starts rather than found
// wrong at the first call.
#pragma once

#include <string>

namespace TarvikSip {

// Empty, or why the PEM does not hold a certificate with its matching
// private key, in Portuguese.
std::string checkIdentity(const std::string &pem);
// Empty, or why the PEM holds no certificate.
std::string checkAuthorities(const std::string &pem);

} // namespace TarvikSip
