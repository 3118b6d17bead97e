#pragma once

#include <memory>

#include <QLocale>

class QTranslator;

namespace platform {

// The application's strings tables for one language: the compiled Qt
// translation translations/fisheye-unwrap_LANG.qm of the main bundle, put in
// front of the main bundle's localized strings while this object lives. A key
// without a translation, or a language without a file, shows the key.
class Translations {
public:
    explicit Translations(const QLocale& locale);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // Whether a translation file was found for the language.
    bool isLoaded() const { return loaded_; }

    // The translation context of the keys: the desktop's default table name.
    static constexpr const char* kContext = "Localizable";

private:
    std::unique_ptr<QTranslator> translator_;
    bool loaded_ = false;
};

}  // namespace platform
