#pragma once

#include <functional>

#include "URL.h"

namespace platform {

// The desktop's shared services (NSWorkspace): opening an address in the
// user's default application for it.
class Workspace {
public:
    using URLOpener = std::function<bool(const URL&)>;

    static Workspace& sharedWorkspace();

    // Opens `url` with the desktop's default handler (xdg-open for web
    // addresses). True when the handler could be started.
    bool openURL(const URL& url);

    // Replaces the desktop handler, for tests; nullptr restores it.
    void setURLOpener(URLOpener opener) { opener_ = std::move(opener); }

private:
    Workspace() = default;

    URLOpener opener_;
};

}  // namespace platform
