/*
 * Checks, before a conversion writes anything, whether the intermediate, the final file and the
 * metadata step's copy can be named: each name against its folder's name limit and each path
 * against the path limit, both asked of that folder with pathconf. outputNameProblem checks the
 * intermediate first and returns the first problem it finds. The final file and the copy are
 * checked only when a final path is given. A limit pathconf cannot give stays -1, and its check
 * passes.
 */
#include "pipeline/OutputNameLimits.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "services/StringFormat.h"

namespace {

namespace fs = std::filesystem;

struct Limits {
    long name = -1;  // bytes of one name; -1 when unknown
    long path = -1;  // bytes of a path with its terminating zero; -1 when unknown
};

Limits limitsOf(const fs::path& folder) {
    // An empty parent means the current folder; pathconf would fail on an empty string.
    const std::string where = folder.empty() ? std::string(".") : folder.string();
    return {pathconf(where.c_str(), _PC_NAME_MAX), pathconf(where.c_str(), _PC_PATH_MAX)};
}

// The metadata step's copy: "." + the final name + ".PID.ATTEMPT.tmp", cut to
// the name limit, in the final file's folder made absolute, as it names it.
// Its attempts go up to 99.
std::size_t temporaryPathLength(const fs::path& finalPath, long nameLimit) {
    // ".99" is the widest attempt, so the length holds for every attempt. With pid 4321 and final
    // name "a.mp4", the suffix is 12 bytes and the name is 1 + 5 + 12 = 18.
    const std::string suffix = "." + std::to_string(getpid()) + ".99.tmp";
    std::size_t name = 1 + finalPath.filename().string().size() + suffix.size();
    if (nameLimit > 0) {
        name = std::min(name, static_cast<std::size_t>(nameLimit));
    }
    std::error_code error;
    // On failure absolute gives an empty path, so the prefix is empty and only the added slash
    // counts.
    const fs::path folder = fs::absolute(finalPath, error).lexically_normal().parent_path();
    const std::string prefix = folder.string();
    // One '/' joins folder and name, except after a folder that already ends in one, such as "/".
    return prefix.size() + (prefix.empty() || prefix.back() != '/' ? 1 : 0) + name;
}

std::optional<std::string> nameProblem(const char* role, const fs::path& path, const Limits& limits) {
    const std::size_t name = path.filename().string().size();
    // The name limit counts no terminating zero, so a name of exactly that length fits.
    if (limits.name > 0 && name > static_cast<std::size_t>(limits.name)) {
        return platform::stringWithFormat("The %s's name %s is %zu bytes long, more than the %ld its folder takes; "
                                          "the conversion stops before it writes anything.",
                                          role, path.filename().c_str(), name, limits.name);
    }
    return std::nullopt;
}

bool exceeds(std::size_t pathLength, const Limits& limits) {
    // The path limit counts the terminating zero, so with 4096 a path of 4096 bytes fails and 4095
    // fits; the messages report limits.path - 1.
    return limits.path > 0 && pathLength >= static_cast<std::size_t>(limits.path);
}

std::optional<std::string> pathProblem(const char* role, const std::string& path, const Limits& limits) {
    if (!exceeds(path.size(), limits)) {
        return std::nullopt;
    }
    return platform::stringWithFormat("The %s's path %s is %zu bytes long, more than the %ld the system takes; "
                                      "the conversion stops before it writes anything.",
                                      role, path.c_str(), path.size(), limits.path - 1);
}

}  // namespace

std::optional<std::string> outputNameProblem(const std::string& intermediatePath,
                                             const std::optional<std::string>& finalPath) {
    const fs::path intermediate(intermediatePath);
    const Limits intermediateLimits = limitsOf(intermediate.parent_path());
    if (auto problem = nameProblem("output file", intermediate, intermediateLimits)) {
        return problem;
    }
    if (auto problem = pathProblem("output file", intermediatePath, intermediateLimits)) {
        return problem;
    }
    if (!finalPath) {
        return std::nullopt;
    }
    const fs::path final(*finalPath);
    const Limits finalLimits = limitsOf(final.parent_path());
    if (auto problem = nameProblem("final file", final, finalLimits)) {
        return problem;
    }
    if (auto problem = pathProblem("final file", *finalPath, finalLimits)) {
        return problem;
    }
    // The copy's name is cut to the name limit, so only its path can be too long.
    const std::size_t copy = temporaryPathLength(final, finalLimits.name);
    if (exceeds(copy, finalLimits)) {
        return platform::stringWithFormat("The metadata step's copy of %s would have a path of %zu bytes, more than "
                                          "the %ld the system takes; the conversion stops before it writes anything.",
                                          finalPath->c_str(), copy, finalLimits.path - 1);
    }
    return std::nullopt;
}
