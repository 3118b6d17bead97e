/*
 * Joins strings with no separator, so {"Success", "!"} gives "Success!" and an empty list gives
 * ""; a null list gives nullopt.
 */
#include "StringConcatenation.h"

std::string StringConcatenation(const std::vector<std::string>& strings) {
    std::string joined;
    for (const std::string& piece : strings) {
        joined += piece;
    }
    return joined;
}

std::optional<std::string> StringConcatenation(const std::vector<std::string>* strings) {
    if (strings == nullptr) {
        return std::nullopt;
    }
    return StringConcatenation(*strings);
}
