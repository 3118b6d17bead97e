#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WindowController.h"

namespace platform {

// A document of a document-based application (NSDocument): it owns the window
// controllers that it adds, and the first window to close closes it.
class Document : public std::enable_shared_from_this<Document> {
public:
    using CloseHandler = std::function<void(Document&)>;

    Document() = default;
    virtual ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Whether documents of this class save themselves in place; each class
    // answers for itself.
    static bool autosavesInPlace() { return false; }

    // Builds the document's windows; called once by the document controller.
    virtual void makeWindowControllers() {}
    // The document's contents as `typeName`, for saving.
    virtual std::vector<std::uint8_t> dataOfType(const std::string& typeName) = 0;
    // Takes the document's contents from `data` of type `typeName`.
    virtual bool readFromData(const std::vector<std::uint8_t>& data, const std::string& typeName) = 0;

    // Nothing in this application changes a document.
    bool isDocumentEdited() const { return false; }

    void addWindowController(std::shared_ptr<WindowController> controller);
    const std::vector<std::shared_ptr<WindowController>>& windowControllers() const { return windowControllers_; }
    void showWindows();

    // Closes every window of the document, then runs the close handler once.
    void close();
    bool isClosed() const { return closed_; }
    void setCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

private:
    std::vector<std::shared_ptr<WindowController>> windowControllers_;
    CloseHandler closeHandler_;
    bool closed_ = false;
};

}  // namespace platform
