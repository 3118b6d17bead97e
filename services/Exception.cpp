/*
 * Builds named exceptions with "name: reason" as their message, formatting the reason printf-style
 * before throwing.
 */
#include "Exception.h"

#include <cstdarg>

#include "StringFormat.h"

namespace platform {

Exception::Exception(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

void Exception::raise(const std::string& name, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string reason = stringWithFormatV(format, arguments);
    // The argument list is ended before the throw, which would otherwise skip va_end.
    va_end(arguments);
    throw Exception(name, std::move(reason));
}

}  // namespace platform
