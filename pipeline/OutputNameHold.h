#pragma once

#include <string>

// Holds a conversion's output names against every other conversion, of this
// process or another, from the opening of its output to its very end: an
// exclusive advisory lock (flock) on the intermediate file, which is made,
// empty, when missing. The final file's name follows from the intermediate's,
// so the one lock holds both, and the metadata step's temporary beside them.
class OutputNameHold {
public:
    enum class Outcome {
        Held,     // the names are this conversion's until release()
        Busy,     // another conversion holds them
        Unlocked  // no lock can be had here (the file cannot be opened, or the
                  // file system keeps no locks): nothing is held
    };

    OutputNameHold() = default;
    ~OutputNameHold() { release(); }
    OutputNameHold(const OutputNameHold&) = delete;
    OutputNameHold& operator=(const OutputNameHold&) = delete;

    // Takes the names of `intermediatePath`; an earlier hold is released first.
    Outcome acquire(const std::string& intermediatePath);
    bool held() const { return descriptor_ >= 0; }
    // Lets the names go. An empty file that acquire() made is removed first:
    // the conversion never wrote to it.
    void release();

private:
    int descriptor_ = -1;
    bool created_ = false;
    std::string path_;
};
