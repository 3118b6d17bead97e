#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Document.h"

namespace platform {

// Creates and keeps the application's open documents (NSDocumentController).
class DocumentController {
public:
    using DocumentFactory = std::function<std::shared_ptr<Document>()>;

    explicit DocumentController(DocumentFactory factory) : factory_(std::move(factory)) {}
    ~DocumentController();
    DocumentController(const DocumentController&) = delete;
    DocumentController& operator=(const DocumentController&) = delete;

    // A new document with its windows built and shown.
    std::shared_ptr<Document> openUntitledDocumentAndDisplay();

    const std::vector<std::shared_ptr<Document>>& documents() const { return documents_; }

    // Closes every open document; each leaves the list as it closes.
    void closeAllDocuments();

private:
    void removeDocument(Document& document);

    DocumentFactory factory_;
    std::vector<std::shared_ptr<Document>> documents_;
};

}  // namespace platform
