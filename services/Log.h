#pragma once

namespace platform {

// One diagnostic line on standard error, stamped like the desktop's system log:
// "2026-12-16 03:15:49.123 fisheye-unwrap[pid:tid] text". printf-style format.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
