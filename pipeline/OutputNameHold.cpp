#include "pipeline/OutputNameHold.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another conversion may remove or replace the file between our open and our
// lock; each such race costs one more try.
constexpr int kAttempts = 8;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file at `path`, made when missing. Non-blocking: whatever stands there,
// the open never waits on it.
int openOrCreate(const std::string& path, bool& created) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int existing = open(path.c_str(), kFlags);
    if (existing >= 0 || errno != ENOENT) {
        created = false;
        return existing;
    }
    created = true;
    return open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
}

}  // namespace

OutputNameHold::Outcome OutputNameHold::acquire(const std::string& intermediatePath) {
    release();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = false;
        const int descriptor = openOrCreate(intermediatePath, created);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;  // made by someone else meanwhile
            }
            return Outcome::Unlocked;
        }
        int locked = 0;
        do {
            locked = flock(descriptor, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            close(descriptor);
            return error == EWOULDBLOCK ? Outcome::Busy : Outcome::Unlocked;
        }
        struct stat opened = {};
        struct stat named = {};
        if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(descriptor);
            return Outcome::Unlocked;
        }
        if (stat(intermediatePath.c_str(), &named) != 0 || !sameFile(opened, named)) {
            // The holder removed the file it held as we locked it: what stands
            // at the name now, if anything, is what counts.
            close(descriptor);
            continue;
        }
        descriptor_ = descriptor;
        created_ = created;
        path_ = intermediatePath;
        return Outcome::Held;
    }
    return Outcome::Busy;
}

void OutputNameHold::release() {
    if (descriptor_ < 0) {
        return;
    }
    struct stat opened = {};
    struct stat named = {};
    if (created_ && fstat(descriptor_, &opened) == 0 && opened.st_size == 0 &&
        stat(path_.c_str(), &named) == 0 && sameFile(opened, named)) {
        unlink(path_.c_str());
    }
    close(descriptor_);
    descriptor_ = -1;
    created_ = false;
    path_.clear();
}
