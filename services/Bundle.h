#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The application's resources (NSBundle mainBundle). The resource folder is
// share/fisheye-unwrap beside the executable's bin/ folder, which holds both in
// the build tree and in an installed copy.
class Bundle {
public:
    using Translator = std::function<std::optional<std::string>(const std::string& key)>;

    static Bundle& mainBundle();

    const std::string& resourcePath() const { return resourcePath_; }
    void setResourcePath(std::string path) { resourcePath_ = std::move(path); }

    // Absolute path of resource `name` (with extension `type` when given, inside
    // `directory` when given), or nothing when it does not exist.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type = {},
                                               const std::string& directory = {}) const;

    // The translation of `key` in the strings table; `value` when there is none
    // and it is not empty; otherwise the key itself.
    std::string localizedStringForKey(const std::string& key, const std::string& value = {}) const;

    // Installed by the application once its translations are loaded.
    void setTranslator(Translator translator) { translator_ = std::move(translator); }

private:
    Bundle();

    std::string resourcePath_;
    Translator translator_;
};

}  // namespace platform
