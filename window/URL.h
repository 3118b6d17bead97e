#pragma once

#include <optional>
#include <string>

namespace platform {

// A web or file address (NSURL), kept as its whole text.
class URL {
public:
    // Nothing when `text` is not a valid address.
    static std::optional<URL> URLWithString(const std::string& text);
    // The file:// address of an absolute path, with percent escapes where the
    // address syntax needs them.
    static URL fileURLWithPath(const std::string& path);

    // Scheme, "://", then the rest, with every character outside the address
    // character set as percent escapes of its UTF-8 bytes.
    const std::string& absoluteString() const { return text_; }

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    explicit URL(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace platform
