// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/large_block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillory::text {

namespace {
// Two mebibytes (2 << 20 = 2,097,152 bytes): the size of a huge page, used both as the alignment
// and as the step that sizes are rounded up to.
constexpr std::size_t hugePage = 2u << 20;
// Rounds up to whole huge pages, for example 3 MB (3,145,728) to 4 MB; std::aligned_alloc needs a
// size that is a multiple of the alignment.
std::size_t roundUp(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }
} // namespace

void* allocateLargeBlock(std::size_t bytes) {
#if defined(_WIN32)
    void* block = _aligned_malloc(roundUp(bytes), hugePage);
#else
    void* block = std::aligned_alloc(hugePage, roundUp(bytes));
#endif
    // A null result from either allocator becomes std::bad_alloc.
    if (!block) throw std::bad_alloc();
#if defined(__linux__)
    // Only a hint: without transparent huge pages the block is ordinary memory.
    ::madvise(block, roundUp(bytes), MADV_HUGEPAGE);
#endif
    return block;
}

void adviseLargeBlock(void* block, std::size_t bytes) noexcept {
#if defined(__linux__)
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + hugePage - 1) / hugePage * hugePage;
    // Only the whole 2 MB stretches inside the block are advised: a block starting 1 MB past a
    // boundary with 5 MB gives first at +1 MB and last at +5 MB, so 4 MB; a block under one
    // aligned stretch gives last <= first and nothing.
    const std::uintptr_t last = (start + bytes) / hugePage * hugePage;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// The size is unused because both release functions take the pointer alone; each pairs with the
// allocator chosen for the same platform above.
void freeLargeBlock(void* block, std::size_t) noexcept {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

} // namespace quillory::text
