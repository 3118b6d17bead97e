#pragma once

#include <memory>
#include <optional>
#include <string>

// Holds the display name of the user's current locale written in that locale's
// own language ("English (United States)", "Deutsch (Deutschland)"), read once
// when the tool is made, and logs it then.
class LocaleTool {
public:
    // The process's one shared tool, made on the first call from any thread.
    static std::shared_ptr<LocaleTool> sharedInstance();

    // A tool of its own, separate from the shared one; logs its own line.
    LocaleTool();

    const std::optional<std::string>& currentLocale() const { return _currentLocale; }
    void setCurrentLocale(std::optional<std::string> currentLocale) { _currentLocale = std::move(currentLocale); }

private:
    std::optional<std::string> _currentLocale;
};
