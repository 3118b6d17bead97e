/*
 * Finds the resource folder from the running executable's path, then answers resource lookups and
 * string translations against it. A single shared instance is built on first use and never freed.
 */
#include "Bundle.h"

#include <filesystem>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string defaultResourcePath() {
    std::error_code error;
    // /proc/self/exe names the running executable. For /x/bin/app the folder becomes /x/share/
    // plus the folder name. A read error leaves the path empty, so every pathForResource call then
    // returns nothing.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return (executable.parent_path().parent_path() / "share" / "fisheye-unwrap").lexically_normal().string();
}

}  // namespace

Bundle& Bundle::mainBundle() {
    static Bundle* bundle = new Bundle;  // never destroyed: used until the last thread ends
    return *bundle;
}

Bundle::Bundle() : resourcePath_(defaultResourcePath()) {}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& directory) const {
    if (resourcePath_.empty() || name.empty()) {
        return std::nullopt;
    }
    fs::path path(resourcePath_);
    if (!directory.empty()) {
        path /= directory;
    }
    // With type "png", name "icon" becomes "icon.png"; an empty type uses the name as it is.
    path /= type.empty() ? name : name + "." + type;
    std::error_code error;
    // A failed existence check counts as a missing resource.
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    return path.string();
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value) const {
    if (translator_) {
        if (std::optional<std::string> translated = translator_(key)) {
            return *translated;
        }
    }
    return value.empty() ? key : value;
}

}  // namespace platform
