#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace test_support {

// A block of bytes whose last byte lies right before a page that can be
// neither read nor written: an access beyond the block ends the process with
// SIGSEGV, whoever makes it (assembly too, which AddressSanitizer cannot see).
class BytesBeforeAGuardPage {
public:
    explicit BytesBeforeAGuardPage(std::size_t bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t accessible = (bytes + page - 1) / page * page;
        size_ = accessible + page;
        void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return;
        }
        mapping_ = static_cast<std::uint8_t*>(mapped);
        if (mprotect(mapping_ + accessible, page, PROT_NONE) == 0) {
            data_ = mapping_ + accessible - bytes;
        }
    }
    ~BytesBeforeAGuardPage() {
        if (mapping_ != nullptr) {
            munmap(mapping_, size_);
        }
    }
    BytesBeforeAGuardPage(const BytesBeforeAGuardPage&) = delete;
    BytesBeforeAGuardPage& operator=(const BytesBeforeAGuardPage&) = delete;

    // Null when the pages could not be set up.
    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* mapping_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace test_support
