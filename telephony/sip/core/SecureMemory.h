// Where secrets live in memory. Passwords and the PEM of our private key sit
// in OpenSSL's secure heap (SecretBytes), and OpenSSL keeps the numbers of
// the keys it decodes there too. Every block OpenSSL frees in ordinary memory
// is wiped first: its decoders copy a key's DER there and free it as is.
#pragma once

#include <string>

namespace TarvikSip {

// Sets up the secure heap, once per process, before the first secret is
// read: empty, or why secrets cannot be kept out of core dumps, in
// Portuguese. A heap that cannot be locked in memory is still kept out of
// core dumps; that is traced once on standard error, and not an error.
std::string prepareSecureMemory();

} // namespace TarvikSip
