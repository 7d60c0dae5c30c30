// Preloaded into the console by the soak (LD_PRELOAD), so that the soak can
// read the console's heap while it runs on, unchanged.
//
// Resident memory also counts what malloc keeps after it was freed, and the
// bytes in use jump whenever a large array (the log's text, its undo list)
// doubles its capacity. The blocks in use, and the bytes in the small ones,
// do neither: a block a call leaves behind, or a small array growing by a
// few bytes a call, shows at once. So the probe wraps glibc's allocator and
// counts them.
//
// HEAP_PROBE_FIFO names two FIFOs the soak made: PATH.ask and PATH.answer.
// Each byte written to PATH.ask gets one line on PATH.answer,
// "BYTES BLOCKS SMALL_BYTES": what malloc has handed out and not had back,
// over every arena and mapping; the blocks of it; the bytes in blocks
// smaller than SmallBlockBytes.
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}

namespace {

// Below the largest arrays of a long log, which double their capacity.
constexpr std::size_t SmallBlockBytes = 64 * 1024;

constinit std::atomic<long> blocksInUse{0};
constinit std::atomic<long> smallBytesInUse{0};

long smallBytes(void *block)
{
    const std::size_t size = malloc_usable_size(block);
    return size < SmallBlockBytes ? long(size) : 0;
}

void *counted(void *block)
{
    if (block != nullptr) {
        blocksInUse.fetch_add(1, std::memory_order_relaxed);
        smallBytesInUse.fetch_add(smallBytes(block), std::memory_order_relaxed);
    }
    return block;
}

void uncount(void *block)
{
    blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    smallBytesInUse.fetch_sub(smallBytes(block), std::memory_order_relaxed);
}

bool validAlignment(std::size_t alignment)
{
    return alignment % sizeof(void *) == 0 && (alignment & (alignment - 1)) == 0 && alignment != 0;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    return counted(__libc_malloc(size));
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    return counted(__libc_calloc(count, size));
}

void *realloc(void *block, std::size_t size) noexcept
{
    if (block == nullptr)
        return counted(__libc_realloc(block, size));
    const long smallBefore = smallBytes(block);
    void *moved = __libc_realloc(block, size);
    // glibc's realloc(block, 0) frees the block; a failed one keeps it.
    if (moved == nullptr && size == 0) {
        blocksInUse.fetch_sub(1, std::memory_order_relaxed);
        smallBytesInUse.fetch_sub(smallBefore, std::memory_order_relaxed);
    } else if (moved != nullptr) {
        smallBytesInUse.fetch_add(smallBytes(moved) - smallBefore, std::memory_order_relaxed);
    }
    return moved;
}

void free(void *block) noexcept
{
    if (block != nullptr)
        uncount(block);
    __libc_free(block);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **block, std::size_t alignment, std::size_t size) noexcept
{
    if (!validAlignment(alignment))
        return EINVAL;
    void *aligned = __libc_memalign(alignment, size);
    if (aligned == nullptr)
        return ENOMEM;
    *block = counted(aligned);
    return 0;
}

void *valloc(std::size_t size) noexcept
{
    return counted(__libc_memalign(std::size_t(sysconf(_SC_PAGESIZE)), size));
}

} // extern "C"

namespace {

void answer(const std::string &answerPath)
{
    const struct mallinfo2 heap = mallinfo2();
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%zu %ld %ld\n", heap.uordblks + heap.hblkhd,
                                     blocksInUse.load(std::memory_order_relaxed),
                                     smallBytesInUse.load(std::memory_order_relaxed));
    const int answers = open(answerPath.c_str(), O_WRONLY);
    if (answers < 0)
        return;
    (void)!write(answers, line, std::size_t(length));
    close(answers);
}

void serve(const std::string &path)
{
    const std::string askPath = path + ".ask";
    const std::string answerPath = path + ".answer";
    for (;;) {
        const int asks = open(askPath.c_str(), O_RDONLY);
        if (asks < 0)
            return;
        char byte;
        while (read(asks, &byte, 1) == 1)
            answer(answerPath);
        close(asks);
    }
}

struct Probe
{
    Probe()
    {
        const char *path = std::getenv("HEAP_PROBE_FIFO");
        if (path != nullptr && *path != '\0')
            std::thread(serve, std::string(path)).detach();
    }
};

const Probe probe;

} // namespace
