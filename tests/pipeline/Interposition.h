#pragma once

// For the test executable's own definitions of FFmpeg functions: a definition
// in the program comes before the shared library's, which they call on.

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace interposition {

// FFmpeg's own definition of `name`, the next one after the program's.
template <typename Function>
Function next(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "no %s after the program's\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

}  // namespace interposition
