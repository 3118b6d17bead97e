#pragma once

#include <optional>
#include <string>

namespace platform {

// Replaces each "%XY" escape by the byte it stands for and reads the result as
// UTF-8; every other character, "+" included, stays as it is. Nothing when an
// escape is malformed or the bytes are not UTF-8
// (stringByRemovingPercentEncoding).
std::optional<std::string> stringByRemovingPercentEncoding(const std::string& text);

}  // namespace platform
