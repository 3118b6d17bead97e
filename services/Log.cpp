#include "Log.h"

#include "StringFormat.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// glibc's name of the running program, declared by <cerrno> under _GNU_SOURCE.
const char* processName() { return ::program_invocation_short_name; }

}  // namespace

void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = stringWithFormatV(format, args);
    va_end(args);

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // One fprintf per line under a lock, so lines of two threads never interleave.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "%s.%03d %s[%d:%ld] %s\n", stamp, static_cast<int>(millis), processName(),
                 static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), text.c_str());
    std::fflush(stderr);
}

}  // namespace platform
