#pragma once

#include <optional>
#include <string>
#include <vector>

// Joins strings with nothing between them: the window's labels put a looked-up
// text and its untranslated suffix together this way ("Success" + "!").
std::string StringConcatenation(const std::vector<std::string>& strings);

// The same for a list that may be absent: no list gives no string.
std::optional<std::string> StringConcatenation(const std::vector<std::string>* strings);
