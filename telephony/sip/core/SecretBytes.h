// A secret's bytes (a password, the PEM that holds a private key) in
// OpenSSL's secure heap: memory kept out of swap and out of core dumps. It
// moves and is never copied, and its bytes are wiped when it goes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace TarvikSip {

class SecretBytes
{
public:
    SecretBytes() = default;
    // size zeroed bytes, with a NUL after them; std::bad_alloc when the
    // secure heap is full.
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    static SecretBytes copyOf(std::string_view text);
    // The parts one after another, with no copy of them anywhere else.
    static SecretBytes joined(std::initializer_list<std::string_view> parts);

    char *data() { return bytes; }
    const char *data() const { return bytes; }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    std::string_view view() const { return {bytes, length}; }
    // For C interfaces: never null.
    const char *c_str() const { return bytes ? bytes : ""; }

private:
    void release();

    char *bytes = nullptr;
    std::size_t length = 0;
};

} // namespace TarvikSip
