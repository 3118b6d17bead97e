/*
 * Opens addresses through QDesktopServices, unless a replacement opener has been set on the single
 * shared instance.
 */
#include "Workspace.h"

#include <QDesktopServices>
#include <QUrl>

namespace platform {

Workspace& Workspace::sharedWorkspace() {
    static Workspace* workspace = new Workspace;  // never destroyed, like the desktop's own
    return *workspace;
}

bool Workspace::openURL(const URL& url) {
    // A set opener takes over entirely.
    if (opener_) {
        return opener_(url);
    }
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url.absoluteString()), QUrl::StrictMode));
}

}  // namespace platform
