// Owning handles for libre's reference-counted objects: the reference goes
// back with mem_deref when the handle does, so no path can leak it or drop it
// twice. Members that must go in a given order (a helper before the socket
// it watches) are declared in the reverse of that order, or reset by hand.
#pragma once

#include "LibreHeaders.h"

#include <memory>

namespace TarvikSip {

template<typename T>
struct LibreDeref
{
    void operator()(T *object) const { mem_deref(object); }
};

template<typename T>
using LibreHandle = std::unique_ptr<T, LibreDeref<T>>;

// For libre's allocators, which return the new object through a T**:
// `udp_listen(out(socket), ...)`. The handle takes what the call left there
// at the end of the full expression (nothing when it failed), and lets go of
// what it held before.
template<typename T>
class LibreOut
{
public:
    explicit LibreOut(LibreHandle<T> &handle)
        : handle(handle)
    { }
    ~LibreOut() { handle.reset(made); }

    LibreOut(const LibreOut &) = delete;
    LibreOut &operator=(const LibreOut &) = delete;

    operator T **() { return &made; }

private:
    LibreHandle<T> &handle;
    T *made = nullptr;
};

template<typename T>
LibreOut<T> out(LibreHandle<T> &handle)
{
    return LibreOut<T>(handle);
}

} // namespace TarvikSip
