#pragma once

// Picture-sized buffers are written whole soon after they are allocated, and
// the kernel then faults their pages in one by one: thousands of faults for a
// 4K picture, each costly on a virtual machine. Advising huge pages on a fresh
// buffer lets it come in 2 MiB at a time where the kernel has them. Header
// only, so that the libraries without a toolkit can use it.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {

// Advice only: the whole 2 MiB blocks inside [data, data + bytes) of memory
// not yet touched. Anything else, or a kernel without huge pages, changes nothing.
inline void adviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (begin + bytes) & ~(kHugePage - 1);
    if (data != nullptr && end > first) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace platform
