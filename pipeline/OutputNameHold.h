#pragma once

#include <string>

// Holds a conversion's output names against every other conversion, of this
// process or another, from the opening of its output to its very end: an
// exclusive advisory lock (flock) on the intermediate file. The final file's
// name follows from the intermediate's, so the one lock holds both, and the
// metadata step's temporary beside them.
//
// The intermediate is never reached through a link: a symbolic link at its
// name, or a file with other hard links, is removed and the file made anew,
// so that whatever it led to stays as it was. The output is to be written
// through the hold's own descriptor, never through the name.
class OutputNameHold {
public:
    enum class Outcome {
        Held,    // the file is this conversion's until release()
        Busy,    // another conversion holds it
        Failed   // it cannot be opened or made: error() tells why
    };

    OutputNameHold() = default;
    ~OutputNameHold() { release(); }
    OutputNameHold(const OutputNameHold&) = delete;
    OutputNameHold& operator=(const OutputNameHold&) = delete;

    // Opens or makes the intermediate file at `intermediatePath` and locks it;
    // an earlier hold is released first.
    Outcome acquire(const std::string& intermediatePath);
    bool held() const { return descriptor_ >= 0; }
    // Whether the hold keeps others out: false on a file system without locks.
    bool locked() const { return locked_; }
    // The errno of a failed acquire.
    int error() const { return error_; }
    // Whether acquire() had to remove a link that stood at the name.
    bool removedALink() const { return removedLink_; }
    // The held file's descriptor, open for reading and writing; -1 when none is held.
    int descriptor() const { return descriptor_; }
    // Removes the held file's name, if it still names that file. True when removed.
    bool removeFile();
    // Lets the names go. An empty file that acquire() made is removed first:
    // the conversion never wrote to it.
    void release();

private:
    int descriptor_ = -1;
    bool locked_ = false;
    bool created_ = false;
    bool removedLink_ = false;
    int error_ = 0;
    std::string path_;
};
