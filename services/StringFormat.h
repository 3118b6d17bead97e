#pragma once

#include <cstdarg>
#include <string>

namespace platform {

// printf-style formatting into a new string (stringWithFormat:).
std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringWithFormatV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

}  // namespace platform
