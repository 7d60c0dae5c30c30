// libsrtp2's AES counter mode and HMAC-SHA1, done by OpenSSL. Debian builds
// libsrtp2 on NSS, which makes a new AES context for every packet and, with
// its locks and allocations, costs four times libre's whole SRTP: too much
// for a board of 480 encrypted calls. libsrtp2 takes replacements for its
// ciphers once they pass its own known-answer tests; its packet handling
// (indexes, replay window, streams) stays its own.
#pragma once

namespace TarvikSip {

// Puts OpenSSL under libsrtp2's AES_CM_128 and HMAC-SHA1, after srtp_init and
// before any context is made; false when libsrtp2 refuses them.
bool useOpenSslForSrtp();

} // namespace TarvikSip
