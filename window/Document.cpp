/*
 * Ties a document to its window controllers: closing any added controller closes the document,
 * which closes every window and then runs its own close handler once.
 */
#include "Document.h"

namespace platform {

Document::~Document() = default;

void Document::addWindowController(std::shared_ptr<WindowController> controller) {
    // A weak reference keeps the controller's handler from holding the document alive in a cycle.
    std::weak_ptr<Document> weak = weak_from_this();
    controller->setCloseHandler([weak](WindowController&) {
        if (std::shared_ptr<Document> document = weak.lock()) {
            document->close();
        }
    });
    windowControllers_.push_back(std::move(controller));
}

void Document::showWindows() {
    for (const std::shared_ptr<WindowController>& controller : windowControllers_) {
        controller->showWindow();
    }
}

void Document::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // Kept alive until the end: the close handler may drop the last owner.
    std::shared_ptr<Document> self = shared_from_this();
    for (const std::shared_ptr<WindowController>& controller : windowControllers_) {
        controller->close();
    }
    if (closeHandler_) {
        // The handler is moved out before the call, so it is cleared even if the call drops the
        // document's last owner.
        CloseHandler handler = std::move(closeHandler_);
        handler(*this);
    }
}

}  // namespace platform
