#pragma once

#include <atomic>
#include <memory>
#include <string>

// One run of the embedded CPython interpreter: started from a home folder when
// made, finalised when destroyed. The interpreter is process-wide, so runs never
// overlap: a second one waits until the first is destroyed.
//
// The home holds the modules to import at its top and the standard library in
// lib/pythonX.Y (with lib-dynload beneath it); nothing outside it is searched.
// A home without a standard library is refused before CPython is touched: a
// start that fails half-way cannot be undone, and later runs would fail too.
class EmbeddedPython {
public:
    explicit EmbeddedPython(const std::string& home);
    ~EmbeddedPython();
    EmbeddedPython(const EmbeddedPython&) = delete;
    EmbeddedPython& operator=(const EmbeddedPython&) = delete;

    // Whether the interpreter started; when it did not, the reason is logged.
    bool isRunning() const;

    // Imports module `name`; false, with the Python error on standard error,
    // when it cannot be imported.
    bool importModule(const std::string& name);

    // Calls `function` of the imported module with two str arguments, decoded
    // from the bytes of `first` and `second` as file-system paths. True when the
    // call returned, whatever it returned; false, with the Python error on
    // standard error, when it raised or there is no such function.
    //
    // `stop`, when given, is a flag that the call watches: a call that would
    // start with it set is not made, and interruptCallWatching(*stop) raises
    // KeyboardInterrupt inside one that runs, at its next Python instruction.
    bool callFunction(const std::string& function, const std::string& first, const std::string& second,
                      const std::atomic<bool>* stop = nullptr);

    // From any thread: interrupts the call of this process that watches
    // `stop`, if one runs. Set the flag first.
    static void interruptCallWatching(const std::atomic<bool>& stop);

private:
    struct Session;
    std::unique_ptr<Session> session_;
};
