// The RSA method calls below are deprecated in OpenSSL 3, with no
// replacement for what they do here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "SecureMemory.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace TarvikSip {

namespace {

// Passwords and one identity PEM take a few KiB. The rest is OpenSSL's: the
// numbers of our private key, and the ephemeral keys of every TLS handshake
// under way, which fail when the heap is full. A power of two, as OpenSSL
// asks; locked in memory, it stays within the usual 8 MiB RLIMIT_MEMLOCK.
constexpr std::size_t SecureHeapBytes = std::size_t(2) << 20;
constexpr std::size_t SecureHeapSmallestBlock = 16;

void *plainMalloc(std::size_t size, const char *, int)
{
    return std::malloc(size);
}

void wipingFree(void *block, const char *, int)
{
    if (!block)
        return;
    OPENSSL_cleanse(block, malloc_usable_size(block));
    std::free(block);
}

// A move that leaves no copy behind: realloc could keep the old block as is.
void *wipingRealloc(void *block, std::size_t size, const char *file, int line)
{
    if (!block)
        return std::malloc(size);
    if (size == 0) {
        wipingFree(block, file, line);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(block);
    void *moved = std::malloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(held, size));
    wipingFree(block, file, line);
    return moved;
}

// Before anything allocates through OpenSSL, which refuses the change after
// its first allocation.
const bool WipingFrees = CRYPTO_set_mem_functions(plainMalloc, wipingRealloc, wipingFree) == 1;

// OpenSSL caches a Montgomery context for each prime of an RSA key at its
// first signature: a copy of the prime in ordinary memory for as long as the
// key lives. Without the cache, each signature builds them anew (microseconds
// beside the signature's milliseconds) and frees them wiped. RSA keys made
// after this, the default provider's too, take the method's flags and init,
// whose own init would turn the cache back on.
int initWithoutPrivateCache(RSA *rsa)
{
    RSA_set_flags(rsa, RSA_FLAG_CACHE_PUBLIC);
    return 1;
}

void keepRsaPrimesOutOfCaches()
{
    static RSA_METHOD *const Method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (!Method)
        return;
    RSA_meth_set_flags(Method, RSA_meth_get_flags(Method) & ~RSA_FLAG_CACHE_PRIVATE);
    RSA_meth_set_init(Method, initWithoutPrivateCache);
    RSA_set_default_method(Method);
}

} // namespace

std::string prepareSecureMemory()
{
    static std::once_flag once;
    static std::string problem;
    std::call_once(once, [] {
        if (!WipingFrees)
            std::fprintf(stderr,
                         "tarvik: a OpenSSL alocou memória antes do console: o que ela libera não é "
                         "apagado, e cópias de chaves podem ficar na memória\n");
        keepRsaPrimesOutOfCaches();
        switch (CRYPTO_secure_malloc_init(SecureHeapBytes, SecureHeapSmallestBlock)) {
        case 1:
            break;
        case 2:
            std::fprintf(stderr,
                         "tarvik: a memória das senhas e da chave TLS fica fora dos cores, mas não pôde ser "
                         "travada na RAM e pode ir para o swap (aumente ulimit -l para 4096 KiB ou mais)\n");
            break;
        default:
            problem = "não foi possível reservar a memória protegida das senhas e da chave TLS (2 MiB fora dos "
                      "cores e do swap): libere memória e inicie de novo";
        }
    });
    return problem;
}

} // namespace TarvikSip
