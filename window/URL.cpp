/*
 * Builds URLs from text or local paths through QUrl, always storing QUrl's fully encoded text.
 */
#include "URL.h"

#include <QUrl>

namespace platform {

std::optional<URL> URL::URLWithString(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // Strict parsing rejects malformed text; empty text also yields nothing.
    if (!url.isValid() || url.isEmpty()) {
        return std::nullopt;
    }
    return URL(url.toString(QUrl::FullyEncoded).toStdString());
}

URL URL::fileURLWithPath(const std::string& path) {
    return URL(QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace platform
