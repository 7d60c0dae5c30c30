// Files that hold secrets (passwords, a TLS private key): read only when
// they belong to the user who runs the console and nobody else may read or
// write them, so that a secret never sits where others can take or swap it.
#pragma once

#include "Result.h"
#include "SecretBytes.h"

#include <map>
#include <string>
#include <string_view>

namespace TarvikSip {

// USER@DOMAIN -> password.
using Passwords = std::map<std::string, SecretBytes>;

// The whole file, read straight into secure memory, or why it may not or
// cannot be read, in Portuguese, naming the file and the fix. key names the
// setting that points at it.
TarvikBoard::Result<SecretBytes> readGuardedFile(const std::string &path, const char *key);

// A readable file that holds nothing secret, such as the authorities' certificates.
TarvikBoard::Result<std::string> readPlainFile(const std::string &path, const char *key);

// sip.secrets: one USER@DOMAIN = PASSWORD a line; blank lines and lines
// starting with # are skipped. A reason names the file and the line, never
// what the line holds. Each password is copied from text into a SecretBytes
// of its own, and nowhere else.
TarvikBoard::Result<Passwords> parseSecrets(std::string_view text, const std::string &path);

} // namespace TarvikSip
