#pragma once

#include <string>
#include <vector>

// Path and text operations with the desktop string type's semantics
// (NSString's path methods and componentsSeparatedByString:).
namespace platform {

// The text after the last "/", trailing slashes ignored; "/" stays "/".
std::string lastPathComponent(const std::string& path);

// The path without its last component and without a trailing "/"; "/" for a
// component directly under the root, "" for a bare name.
std::string stringByDeletingLastPathComponent(const std::string& path);

// The path without the last "." of its last component and what follows; a
// leading "." of the component does not start an extension.
std::string stringByDeletingPathExtension(const std::string& path);

// The pieces between the occurrences of `separator`; the whole text as one
// piece when it holds none.
std::vector<std::string> componentsSeparatedByString(const std::string& text, const std::string& separator);

}  // namespace platform
