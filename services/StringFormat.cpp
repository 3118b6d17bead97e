/*
 * Formats with vsnprintf in two passes: one into no buffer to measure the output, then one into a
 * buffer sized to fit.
 */
#include "StringFormat.h"

#include <cstdio>
#include <vector>

namespace platform {

std::string stringWithFormat(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = stringWithFormatV(format, arguments);
    va_end(arguments);
    return text;
}

std::string stringWithFormatV(const char* format, va_list arguments) {
    va_list measure;
    // The measuring pass uses up its va_list, and the second pass needs the arguments from the
    // start.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // Empty output and a formatting error (a negative length) both give an empty string.
    if (length <= 0) {
        return {};
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace platform
