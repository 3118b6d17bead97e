#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "URL.h"

namespace platform {

// What a modal panel returns (NSModalResponse).
enum ModalResponse : long {
    ModalResponseCancel = 0,
    ModalResponseOK = 1,
};

// A modal dialog for choosing existing files (NSOpenPanel), shown by Qt's own
// file dialog so that it looks and behaves the same on every desktop.
class OpenPanel {
public:
    // What a run of the panel gives back.
    struct Result {
        long response = ModalResponseCancel;
        std::vector<URL> URLs;
    };
    // Stands in for the dialog in tests: it sees the configured panel and says
    // how the user answered.
    using ModalRunner = std::function<Result(const OpenPanel&)>;

    static std::shared_ptr<OpenPanel> openPanel();

    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
    bool canChooseDirectories() const { return canChooseDirectories_; }
    void setCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
    bool canCreateDirectories() const { return canCreateDirectories_; }
    void setCanCreateDirectories(bool can) { canCreateDirectories_ = can; }
    bool canChooseFiles() const { return canChooseFiles_; }
    void setCanChooseFiles(bool can) { canChooseFiles_ = can; }
    bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
    void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
    // Extensions without the dot, matched as written; empty: every file.
    const std::vector<std::string>& allowedFileTypes() const { return allowedFileTypes_; }
    void setAllowedFileTypes(std::vector<std::string> types) { allowedFileTypes_ = std::move(types); }
    // Whether a file of this name can be chosen: its extension (after the last
    // "." that does not begin the name) is one of the allowed types. The
    // dialog refuses to confirm any other file, typed or picked.
    bool allowsFileNamed(const std::string& name) const;

    // Shows the panel and returns when it closes: ModalResponseOK when the user
    // confirmed a choice, ModalResponseCancel otherwise.
    long runModal();
    // The files chosen in the last run, as file URLs.
    const std::vector<URL>& URLs() const { return URLs_; }

    // nullptr restores the dialog.
    static void setModalRunner(ModalRunner runner);

private:
    OpenPanel() = default;
    Result runDialog() const;

    std::string message_;
    std::string prompt_;
    bool canChooseDirectories_ = false;
    bool canCreateDirectories_ = true;
    bool canChooseFiles_ = true;
    bool allowsMultipleSelection_ = false;
    std::vector<std::string> allowedFileTypes_;
    std::vector<URL> URLs_;
};

}  // namespace platform
