// Python.h comes first: it sets feature macros the system headers depend on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pipeline/EmbeddedPython.h"

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>

#include "services/Log.h"

namespace {

struct ReferenceReleaser {
    void operator()(PyObject* object) const { Py_XDECREF(object); }
};
// An owned (new) Python reference.
using PyRef = std::unique_ptr<PyObject, ReferenceReleaser>;

struct RawMemoryFreer {
    void operator()(wchar_t* text) const { PyMem_RawFree(text); }
};
using WideText = std::unique_ptr<wchar_t, RawMemoryFreer>;

class ConfigOwner {
public:
    ConfigOwner() { PyConfig_InitIsolatedConfig(&config_); }
    ~ConfigOwner() { PyConfig_Clear(&config_); }
    ConfigOwner(const ConfigOwner&) = delete;
    ConfigOwner& operator=(const ConfigOwner&) = delete;
    PyConfig& get() { return config_; }

private:
    PyConfig config_;
};

// Serialises the runs: initialise ... finalise change the whole process.
std::mutex& interpreterMutex() {
    static std::mutex mutex;
    return mutex;
}

const std::string& standardLibraryFolder() {
    static const std::string name =
        "lib/python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    return name;
}

bool failed(const PyStatus& status, const std::string& home) {
    if (!PyStatus_Exception(status)) {
        return false;
    }
    platform::logLine("The Python interpreter cannot start from %s: %s", home.c_str(),
                      status.err_msg != nullptr ? status.err_msg : "unknown error");
    return true;
}

bool appendPath(PyWideStringList& list, const std::string& path) {
    const WideText wide(Py_DecodeLocale(path.c_str(), nullptr));
    return wide && !PyStatus_Exception(PyWideStringList_Append(&list, wide.get()));
}

// CPython cannot be started again after a start that failed half-way, so a home
// without its standard library is refused before the interpreter is touched.
bool hasStandardLibrary(const std::string& library) {
    std::error_code error;
    return std::filesystem::is_regular_file(library + "/os.py", error) &&
           std::filesystem::is_regular_file(library + "/encodings/__init__.py", error);
}

bool startInterpreter(const std::string& home) {
    const std::string library = home + "/" + standardLibraryFolder();
    if (!hasStandardLibrary(library)) {
        platform::logLine("The Python interpreter cannot start from %s: no standard library in %s", home.c_str(),
                          library.c_str());
        return false;
    }

    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    // Paths are UTF-8 bytes whatever the process's locale.
    preconfig.utf8_mode = 1;
    if (failed(Py_PreInitialize(&preconfig), home)) {
        return false;
    }

    ConfigOwner owner;
    PyConfig& config = owner.get();
    // The standard library may be a read-only or shared folder: write no bytecode into it.
    config.write_bytecode = 0;
    if (failed(PyConfig_SetBytesString(&config, &config.home, home.c_str()), home)) {
        return false;
    }
    config.module_search_paths_set = 1;
    for (const std::string& path : {home, library, library + "/lib-dynload"}) {
        if (!appendPath(config.module_search_paths, path)) {
            platform::logLine("The Python module path cannot hold %s", path.c_str());
            return false;
        }
    }
    return !failed(Py_InitializeFromConfig(&config), home);
}

// Shows the pending Python error on standard error and clears it. Unlike
// PyErr_Print this never ends the process on SystemExit.
void showAndClearError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    const PyRef ownedType(type);
    const PyRef ownedValue(value);
    const PyRef ownedTraceback(traceback);
    PyErr_Display(type, value, traceback);
}

// The stop flag of the call that runs, null while none does. Only the calling
// thread sets it, both under the lock, so an interrupt never reaches an
// interpreter that is not in a call.
std::mutex& runningCallMutex() {
    static std::mutex mutex;
    return mutex;
}
const std::atomic<bool>* runningCallStop = nullptr;

// A pending call, run by the interpreter on the calling thread between two
// instructions. A call that has returned meanwhile is left alone.
int raiseStopInRunningCall(void*) {
    std::lock_guard<std::mutex> lock(runningCallMutex());
    if (runningCallStop == nullptr) {
        return 0;
    }
    PyErr_SetString(PyExc_KeyboardInterrupt, "the conversion was asked to stop");
    return -1;
}

// Marks the call as running for its whole life, unless its stop is set already.
class RunningCall {
public:
    explicit RunningCall(const std::atomic<bool>* stop) {
        std::lock_guard<std::mutex> lock(runningCallMutex());
        stoppedBeforeStart_ = stop != nullptr && stop->load();
        if (!stoppedBeforeStart_) {
            runningCallStop = stop;
        }
    }
    ~RunningCall() {
        std::lock_guard<std::mutex> lock(runningCallMutex());
        runningCallStop = nullptr;
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
    bool stoppedBeforeStart() const { return stoppedBeforeStart_; }

private:
    bool stoppedBeforeStart_ = false;
};

PyRef pathArgument(const std::string& path) {
    return PyRef(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

}  // namespace

struct EmbeddedPython::Session {
    std::unique_lock<std::mutex> lock{interpreterMutex()};
    bool running = false;
    PyRef module;
};

EmbeddedPython::EmbeddedPython(const std::string& home) : session_(std::make_unique<Session>()) {
    session_->running = startInterpreter(home);
}

EmbeddedPython::~EmbeddedPython() {
    if (session_->running) {
        session_->module.reset();  // before the interpreter goes
        Py_FinalizeEx();
    }
}

bool EmbeddedPython::isRunning() const { return session_->running; }

bool EmbeddedPython::importModule(const std::string& name) {
    if (!session_->running) {
        return false;
    }
    session_->module.reset(PyImport_ImportModule(name.c_str()));
    if (!session_->module) {
        showAndClearError();
        return false;
    }
    return true;
}

bool EmbeddedPython::callFunction(const std::string& function, const std::string& first, const std::string& second,
                                  const std::atomic<bool>* stop) {
    if (!session_->running || !session_->module) {
        return false;
    }
    const RunningCall running(stop);
    if (running.stoppedBeforeStart()) {
        return false;
    }
    const PyRef name(PyUnicode_FromString(function.c_str()));
    const PyRef firstArgument = pathArgument(first);
    const PyRef secondArgument = pathArgument(second);
    if (!name || !firstArgument || !secondArgument) {
        showAndClearError();
        return false;
    }
    const PyRef result(PyObject_CallMethodObjArgs(session_->module.get(), name.get(), firstArgument.get(),
                                                  secondArgument.get(), nullptr));
    if (!result) {
        showAndClearError();
        return false;
    }
    return true;
}

void EmbeddedPython::interruptCallWatching(const std::atomic<bool>& stop) {
    std::lock_guard<std::mutex> lock(runningCallMutex());
    if (runningCallStop == &stop) {
        // Needs neither the interpreter lock nor a thread state; fails only
        // when the queue is full, and then other interrupts are queued already.
        Py_AddPendingCall(raiseStopInRunningCall, nullptr);
    }
}
