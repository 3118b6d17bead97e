/*
 * Turns the first SIGTERM, SIGINT or SIGHUP into a stop request: the handler sets a flag, writes
 * one byte to a non-blocking pipe and puts the default action back, so that a second such signal
 * ends the process. install() makes the pipe and installs the handler for all three signals, once
 * per process. received() and descriptor() read the atomics the handler writes, so a loop can poll
 * the flag or watch the pipe for readability.
 */
#include "services/StopSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> stopReceived{false};
std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};
// A handler can interrupt a thread partway through an access to these atomics, so only lock-free
// ones are usable inside it.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler uses only lock-free atomics");

// Async-signal-safe calls only: sigaction, an atomic store, write().
void onStopSignal(int) {
    // Both write() and sigaction() may change errno, and the interrupted code may be about to read
    // it.
    const int savedErrno = errno;
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    // The default action is restored before anything else, so the next stop signal, once this
    // handler returns, ends the process.
    for (const int signal : kStopSignals) {
        sigaction(signal, &standard, nullptr);
    }
    stopReceived.store(true);
    const int descriptor = writeEnd.load();
    // The pipe is non-blocking, so if it is already full the write fails instead of hanging the
    // handler, and its result is ignored.
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

bool installOnce() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    readEnd.store(ends[0]);
    writeEnd.store(ends[1]);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // All three signals are blocked while the handler runs, so a second one waits until the
    // defaults are back in place.
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    // With SA_RESTART, system calls in other code that the signal interrupts are restarted rather
    // than failing with EINTR.
    action.sa_flags = SA_RESTART;
    bool installed = true;
    for (const int signal : kStopSignals) {
        // sigaction comes first in the && so every signal gets its handler even after an earlier
        // failure, while one failure still makes the result false.
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    }
    return installed;
}

}  // namespace

bool StopSignals::install() {
    static std::once_flag once;
    static bool installed = false;
    // After a false result, later calls return false again and do not retry.
    std::call_once(once, [] { installed = installOnce(); });
    return installed;
}

bool StopSignals::received() { return stopReceived.load(); }

int StopSignals::descriptor() { return readEnd.load(); }

}  // namespace platform
