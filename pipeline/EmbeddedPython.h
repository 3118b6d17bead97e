#pragma once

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
    bool callFunction(const std::string& function, const std::string& first, const std::string& second);

private:
    struct Session;
    std::unique_ptr<Session> session_;
};
