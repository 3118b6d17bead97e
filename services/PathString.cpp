/*
 * Splits and trims slash-separated paths, and breaks text at a separator, by plain string search.
 * Each path function first drops trailing slashes.
 */
#include "PathString.h"

namespace platform {

namespace {

// The path without trailing slashes, keeping a lone root "/".
std::string withoutTrailingSlashes(const std::string& path) {
    // For "a//" the loop stops at "a". The end > 1 test keeps "/", and "//" becomes "/".
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    return path.substr(0, end);
}

}  // namespace

std::string lastPathComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    if (trimmed == "/") {
        return trimmed;
    }
    const std::string::size_type slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string stringByDeletingLastPathComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::string::size_type slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    if (slash == 0) {
        return "/";
    }
    // Trims again so that "a//b" gives "a", not "a/".
    return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::string stringByDeletingPathExtension(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::string::size_type slash = trimmed.rfind('/');
    const std::string::size_type componentStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = trimmed.rfind('.');
    // The dot <= componentStart test rejects both a dot in an earlier component and a leading dot.
    // So "dir.x/file" and "/a/.profile" stay whole, while "a/b.tar.gz" gives "a/b.tar".
    if (dot == std::string::npos || dot <= componentStart) {
        return trimmed;
    }
    return trimmed.substr(0, dot);
}

std::vector<std::string> componentsSeparatedByString(const std::string& text, const std::string& separator) {
    if (separator.empty()) {
        return {text};
    }
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (std::string::size_type found = text.find(separator); found != std::string::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The last piece is pushed after the loop. Splitting ",a," at "," gives "", "a", "", and empty
    // text gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace platform
