/*
 * Owns at most one block of OpenSSL's secure heap, wiped when released. copyOf goes through
 * joined, which adds up the sizes first and then fills a single block; the destructor and move
 * assignment both let go through release.
 */
#include "SecretBytes.h"

#include "SecureMemory.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace TarvikSip {

SecretBytes::SecretBytes(std::size_t size)
    : length(size)
{
    // Whoever reads a secret asks first, to report a failure; this only
    // makes sure that no secret comes before the heap.
    (void)prepareSecureMemory();
    // Zeroed, so the byte after the secret is already its NUL.
    bytes = static_cast<char *>(OPENSSL_secure_zalloc(size + 1));
    if (!bytes)
        throw std::bad_alloc();
}

SecretBytes::~SecretBytes()
{
    release();
}

// The source is left null and empty, so its destructor frees nothing.
SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : bytes(std::exchange(other.bytes, nullptr))
    , length(std::exchange(other.length, 0))
{ }

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    // Without this test, moving an object onto itself would wipe its own secret.
    if (this != &other) {
        release();
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void SecretBytes::release()
{
    if (bytes)
        OPENSSL_secure_clear_free(bytes, length + 1);
    bytes = nullptr;
    length = 0;
}

SecretBytes SecretBytes::copyOf(std::string_view text)
{
    return joined({text});
}

SecretBytes SecretBytes::joined(std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (const std::string_view part : parts)
        size += part.size();
    SecretBytes secret(size);
    char *end = secret.bytes;
    for (const std::string_view part : parts) {
        // An empty view may hold a null pointer, which memcpy may not be given even for zero
        // bytes.
        if (!part.empty())
            std::memcpy(end, part.data(), part.size());
        end += part.size();
    }
    return secret;
}

} // namespace TarvikSip
