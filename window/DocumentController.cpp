/*
 * Creates documents through the factory, keeps them listed, and drops each one when its close
 * handler fires; the destructor closes any still open.
 */
#include "DocumentController.h"

#include <algorithm>

namespace platform {

DocumentController::~DocumentController() { closeAllDocuments(); }

std::shared_ptr<Document> DocumentController::openUntitledDocumentAndDisplay() {
    std::shared_ptr<Document> document = factory_();
    document->makeWindowControllers();
    // Captures this raw; this holds because the destructor closes every document, which runs and
    // clears these handlers first.
    document->setCloseHandler([this](Document& closed) { removeDocument(closed); });
    documents_.push_back(document);
    document->showWindows();
    return document;
}

void DocumentController::closeAllDocuments() {
    while (!documents_.empty()) {
        std::shared_ptr<Document> document = documents_.back();
        document->close();
        // A document closed earlier skips its handler on close(), so it is removed here too;
        // otherwise the loop would never end.
        removeDocument(*document);
    }
}

void DocumentController::removeDocument(Document& document) {
    documents_.erase(std::remove_if(documents_.begin(), documents_.end(),
                                    [&document](const std::shared_ptr<Document>& open) {
                                        return open.get() == &document;
                                    }),
                     documents_.end());
}

}  // namespace platform
