#pragma once

#include <exception>
#include <string>

namespace platform {

// A named exception with a human-readable reason (NSException). Raised for
// requests that the application does not support, never for ordinary failures.
class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason);

    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    // "name: reason"
    const char* what() const noexcept override { return what_.c_str(); }

    // Throws an exception called `name` whose reason is the printf-style `format`.
    [[noreturn]] static void raise(const std::string& name, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

private:
    std::string name_;
    std::string reason_;
    std::string what_;
};

}  // namespace platform
