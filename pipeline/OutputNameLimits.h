#pragma once

#include <optional>
#include <string>

// Whether every file a conversion will write can have its name in its folder:
// the intermediate, and with the metadata step the final file and the step's
// hidden copy of it beside it. A name past the folder's file-system limit
// (NAME_MAX) or a path past the system's (PATH_MAX) would otherwise show only
// once the whole video is converted. The line that says which cannot, or
// nothing when all can (or the folder cannot be asked: opening then tells).
std::optional<std::string> outputNameProblem(const std::string& intermediatePath,
                                             const std::optional<std::string>& finalPath);
