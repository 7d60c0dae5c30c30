// TLS identities the tests make for themselves, so that they need no files.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificateHandle = std::unique_ptr<X509, decltype(&X509_free)>;

// A new P-256 key.
KeyHandle makeKey();
// A certificate for CN=board over key, signed with it, valid for an hour.
CertificateHandle selfSignedCertificate(EVP_PKEY *key);
// What write puts in a memory BIO, as text; empty when it fails.
std::string pemOf(const std::function<int(BIO *)> &write);
// A self-signed certificate followed by its unencrypted key, PEM.
std::string makeIdentityPem();
