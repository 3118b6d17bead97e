#include "pipeline/OutputNameHold.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another conversion may remove or replace the file between our look, our
// open and our lock; each such race costs one more try.
constexpr int kAttempts = 8;

// Non-blocking: whatever stands at the name, the open never waits on it; and
// never through a symbolic link.
constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A regular file that nothing else names: writing it changes nothing else.
bool isOwnRegularFile(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink == 1; }

int lockWithoutWaiting(int descriptor, int kind) {
    int locked = 0;
    do {
        locked = flock(descriptor, kind | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}

// Whether a conversion holds the file at `path`: a link made to its file
// must not take the name from under it.
bool heldByAnother(const char* path) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (descriptor < 0) {
        return false;
    }
    const bool held = lockWithoutWaiting(descriptor, LOCK_SH) == EWOULDBLOCK;
    close(descriptor);
    return held;
}

}  // namespace

OutputNameHold::Outcome OutputNameHold::acquire(const std::string& intermediatePath) {
    release();
    removedLink_ = false;
    error_ = 0;
    const char* path = intermediatePath.c_str();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = true;
        int descriptor = open(path, kOpenFlags | O_CREAT | O_EXCL, 0666);
        if (descriptor < 0 && errno == EEXIST) {
            struct stat named = {};
            if (lstat(path, &named) != 0) {
                continue;  // removed meanwhile
            }
            if (S_ISLNK(named.st_mode) || (S_ISREG(named.st_mode) && named.st_nlink > 1)) {
                if (S_ISREG(named.st_mode) && heldByAnother(path)) {
                    return Outcome::Busy;
                }
                if (unlink(path) != 0 && errno != ENOENT) {
                    error_ = errno;
                    return Outcome::Failed;
                }
                removedLink_ = true;
                continue;
            }
            if (!S_ISREG(named.st_mode)) {
                error_ = S_ISDIR(named.st_mode) ? EISDIR : EINVAL;
                return Outcome::Failed;
            }
            // An earlier intermediate, or another conversion's live one: the lock tells.
            created = false;
            descriptor = open(path, kOpenFlags);
            if (descriptor < 0 && (errno == ENOENT || errno == ELOOP)) {
                continue;  // replaced meanwhile
            }
        }
        if (descriptor < 0) {
            error_ = errno;
            return Outcome::Failed;
        }
        const int lockError = lockWithoutWaiting(descriptor, LOCK_EX);
        if (lockError == EWOULDBLOCK) {
            close(descriptor);
            return Outcome::Busy;
        }
        // After the lock: the holder may have removed the file as we locked
        // it, or someone linked it elsewhere before we looked.
        struct stat opened = {};
        struct stat named = {};
        if (fstat(descriptor, &opened) != 0 || lstat(path, &named) != 0 || !sameFile(opened, named) ||
            !isOwnRegularFile(opened)) {
            close(descriptor);
            continue;
        }
        descriptor_ = descriptor;
        // A file system that keeps no locks still gets a file of its own.
        locked_ = lockError == 0;
        created_ = created;
        path_ = intermediatePath;
        return Outcome::Held;
    }
    // Ever replaced between our steps: someone else is at work on the name.
    return Outcome::Busy;
}

bool OutputNameHold::removeFile() {
    struct stat opened = {};
    struct stat named = {};
    if (descriptor_ < 0 || fstat(descriptor_, &opened) != 0 || lstat(path_.c_str(), &named) != 0 ||
        !sameFile(opened, named)) {
        return false;
    }
    return unlink(path_.c_str()) == 0;
}

void OutputNameHold::release() {
    if (descriptor_ < 0) {
        return;
    }
    struct stat opened = {};
    if (created_ && fstat(descriptor_, &opened) == 0 && opened.st_size == 0) {
        removeFile();
    }
    close(descriptor_);
    descriptor_ = -1;
    locked_ = false;
    created_ = false;
    path_.clear();
}
