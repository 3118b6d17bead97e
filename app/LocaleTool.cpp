#include "LocaleTool.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>

#include "services/Log.h"

namespace {

// ICU's default locale follows the process's locale settings (LANG, LC_ALL),
// which is where the desktop keeps the user's choice.
std::optional<std::string> displayNameOfCurrentLocale() {
    const icu::Locale& current = icu::Locale::getDefault();
    if (current.isBogus()) {
        return std::nullopt;
    }
    icu::UnicodeString name;
    current.getDisplayName(current, name);
    std::string utf8;
    name.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::shared_ptr<LocaleTool> LocaleTool::sharedInstance() {
    static std::once_flag once;
    static std::shared_ptr<LocaleTool>* shared = nullptr;  // kept for the whole process
    std::call_once(once, [] { shared = new std::shared_ptr<LocaleTool>(std::make_shared<LocaleTool>()); });
    return *shared;
}

LocaleTool::LocaleTool() : _currentLocale(displayNameOfCurrentLocale()) {
    platform::logLine("%s", _currentLocale ? _currentLocale->c_str() : "(null)");
}
