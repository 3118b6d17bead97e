/*
 * Tests the metadata step that endOpenFile runs after a successful conversion with the sphere flag
 * set: an embedded Python loads metadata_utils.py from the bundle's Framework folder and calls its
 * inputmetadata with the intermediate and final paths. Most tests stage a resource folder, point
 * the main bundle at it through BundleResources, and call endOpenFile on a model whose paths and
 * result are set through TransFormatModelTestAccess, capturing stderr and the delegate's ends. The
 * outcome is read from the end flag, the log lines and which files exist afterwards. Some tests
 * drive EmbeddedPython directly.
 */
#include "pipeline/EmbeddedPython.h"
#include "pipeline/TransFormatModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "TestSupport.h"
#include "TransFormatModelTestAccess.h"
#include "services/Bundle.h"

namespace {

namespace fs = pipeline_test::fs;
using pipeline_test::readFile;
using pipeline_test::RecordingDelegate;
using pipeline_test::TempDir;
using pipeline_test::writeFile;

// metadata_utils stand-ins. Each checks that it gets two str paths.
const char* const kCopies = R"(
import shutil
def inputmetadata(in_path, out_path):
    assert type(in_path) is str and type(out_path) is str, (type(in_path), type(out_path))
    shutil.copyfile(in_path, out_path)
)";
// Raising inside inputmetadata fails the step after a successful import, leaving the intermediate
// in place.
const char* const kRaises = R"(
def inputmetadata(in_path, out_path):
    raise ValueError("not an MP4: " + in_path)
)";
// SystemExit must count as a failed step rather than end the test process, which goes on to the
// next case.
const char* const kExits = R"(
import sys
def inputmetadata(in_path, out_path):
    sys.exit(3)
)";
// The table expects failure here although the call returns, so a return without a final file is
// not counted as success.
const char* const kWritesNothing = R"(
def inputmetadata(in_path, out_path):
    return "done"
)";
const char* const kNoFunction = R"(
VERSION = 1
)";
// The import itself raises, so the step fails before any call is made.
const char* const kFailsToImport = R"(
import module_that_is_not_there
)";

// Counts non-overlapping matches, resuming the search past each one: "aaaa" holds "aa" twice.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Points the bundle at a resource folder of the test's and back again.
class BundleResources {
public:
    // The bundle is process-wide, so the previous resource path is saved here and restored by the
    // destructor; copying is deleted so the restore runs once.
    explicit BundleResources(const fs::path& folder) : saved_(platform::Bundle::mainBundle().resourcePath()) {
        platform::Bundle::mainBundle().setResourcePath(folder.string());
    }
    ~BundleResources() { platform::Bundle::mainBundle().setResourcePath(saved_); }
    BundleResources(const BundleResources&) = delete;
    BundleResources& operator=(const BundleResources&) = delete;

private:
    std::string saved_;
};

// A resource folder laid out as the build stages it: Framework/metadata_utils.py
// (when given) and Framework/lib/python3.11 linked to the system's library.
void makeFramework(const fs::path& resources, const std::optional<std::string>& module, bool withLibrary = true) {
    // With withLibrary false, lib stays empty and the interpreter has no standard library to start
    // from. An ASSERT here returns only from this helper, not from the calling test.
    const fs::path framework = resources / "Framework";
    fs::create_directories(framework / "lib");
    if (withLibrary) {
        fs::create_directory_symlink(PYTHON311_STDLIB, framework / "lib" / "python3.11");
    }
    if (module) {
        ASSERT_TRUE(writeFile(framework / "metadata_utils.py", *module));
    }
}

struct StepResult {
    std::vector<bool> ends;
    std::string log;
    bool intermediateAtEnd = false;  // seen from the end callback
};

// Ends a successful conversion with the flag set, as the conversion thread
// would. `whileRunning`, when given, runs on this thread meanwhile, the end on
// a thread of its own.
StepResult endWithMetadataStep(const std::string& intermediate, const std::string& final,
                               bool withDelegate = true,
                               const std::function<void(TransFormatModel&)>& whileRunning = nullptr) {
    const auto model = TransFormatModel::initWithCfish(nullptr);
    const auto delegate = std::make_shared<RecordingDelegate>();
    StepResult result;
    // Records whether the intermediate still exists when the end is reported, which shows whether
    // its removal comes before or after the callback.
    delegate->onEnd = [&result, intermediate](bool) { result.intermediateAtEnd = fs::exists(intermediate); };
    if (withDelegate) {
        model->setDelegate(delegate);
    }
    model->setIsAddSphere(true);
    TransFormatModelTestAccess access(*model);
    access.setPaths(intermediate, final);
    // AVERROR_EOF stands for a conversion that read its input to the end, the success the step
    // runs after.
    access.setResult(AVERROR_EOF);
    // Stderr is captured around endOpenFile only and read back after any conversion thread is
    // joined, so all of the step's log lines land in result.log.
    testing::internal::CaptureStderr();
    if (whileRunning) {
        // endOpenFile runs on its own thread here so that whileRunning, for example a stop, can
        // act on the model while the step is inside Python.
        std::thread conversion([&model] { model->endOpenFile(); });
        whileRunning(*model);
        conversion.join();
    } else {
        model->endOpenFile();
    }
    result.log = testing::internal::GetCapturedStderr();
    result.ends = delegate->ends();
    return result;
}

struct ModuleCase {
    const char* label;
    std::optional<std::string> module;
    bool success;
    bool imported;  // "导入成功1" logged
    bool returned;  // "找到" logged
};

// Only the module that copies and returns succeeds. In every case the end callback still sees the
// intermediate; afterwards it is gone on success and untouched on failure, and no conversion is
// left marked as running.
TEST(MetadataStepTest, OutcomeFollowsTheModuleAndOnlySuccessRemovesTheIntermediate) {
    const ModuleCase cases[] = {
        {"returns None after writing", std::string(kCopies), true, true, true},
        {"raises", std::string(kRaises), false, true, false},
        {"raises SystemExit", std::string(kExits), false, true, false},
        {"returns without writing the final file", std::string(kWritesNothing), false, true, true},
        {"has no inputmetadata", std::string(kNoFunction), false, true, false},
        {"fails to import", std::string(kFailsToImport), false, false, false},
        {"is missing", std::nullopt, false, false, false},
    };
    for (const ModuleCase& c : cases) {
        TempDir resources("module");
        // A nullopt module leaves Framework without metadata_utils.py, the row whose module is
        // absent.
        makeFramework(resources.path(), c.module);
        BundleResources bundle(resources.path());
        const std::string intermediate = resources.file("clip_Sphere.mp4");
        const std::string final = resources.file("clip_Sphere_360.mp4");
        // Known content in the intermediate lets a successful case check that the final file is
        // its copy.
        ASSERT_TRUE(writeFile(intermediate, "encoded video"));

        const StepResult result = endWithMetadataStep(intermediate, final);
        EXPECT_EQ(result.ends, std::vector<bool>{c.success}) << c.label << ", log:\n" << result.log;
        EXPECT_TRUE(result.intermediateAtEnd) << c.label << ": the end callback comes before the removal";
        EXPECT_EQ(occurrences(result.log, "导入成功1"), c.imported ? 1u : 0u) << c.label;
        EXPECT_EQ(occurrences(result.log, "找到"), c.returned ? 1u : 0u) << c.label;
        EXPECT_EQ(fs::exists(intermediate), !c.success) << c.label << ": kept on failure, removed on success";
        if (c.success) {
            EXPECT_EQ(readFile(final), "encoded video") << c.label;
        } else {
            EXPECT_EQ(readFile(intermediate), "encoded video") << c.label;
        }
        EXPECT_FALSE(TransFormatModel::isConversionRunning()) << c.label;
    }
}

// The module wraps kCopies: the original function is kept as copy, and inputmetadata is redefined
// to check the paths before copying. The byte 0xFF must arrive as the surrogate escape U+DCFF, and
// the final path must pass 600 characters.
TEST(MetadataStepTest, PathsOfAnyLengthAndTextReachTheModuleAsTheyAre) {
    TempDir resources("paths");
    // UTF-8 text arrives as text; a byte that is not UTF-8 as its escape.
    makeFramework(resources.path(), std::string(kCopies) + R"(
copy = inputmetadata
def inputmetadata(in_path, out_path):
    assert "/鱼眼 50% \udcff/" in in_path and len(out_path) > 600, ascii(out_path)
    copy(in_path, out_path)
)");
    BundleResources bundle(resources.path());
    // Deeper than the 512 bytes a fixed buffer would hold, with non-ASCII text,
    // blanks, a percent sign and a byte that is not UTF-8.
    fs::path folder = resources.path();
    // Six components of 100 letters each, 'a' to 'f', add 606 bytes with their slashes, so both
    // paths pass 600 before the last folder is added.
    for (int level = 0; level < 6; ++level) {
        folder /= std::string(100, static_cast<char>('a' + level));
    }
    folder /= "鱼眼 50% \xff";
    fs::create_directories(folder);
    const std::string intermediate = (folder / "clip_Sphere.mp4").string();
    const std::string final = (folder / "clip_Sphere_360.mp4").string();
    ASSERT_GT(final.size(), 600u);
    ASSERT_TRUE(writeFile(intermediate, "encoded video"));

    const StepResult result = endWithMetadataStep(intermediate, final);
    EXPECT_EQ(result.ends, std::vector<bool>{true}) << result.log;
    EXPECT_EQ(readFile(final), "encoded video");
    EXPECT_FALSE(fs::exists(intermediate));
}

// Without a delegate no end is reported, yet the module is still called once, the final file
// written and the intermediate removed.
TEST(MetadataStepTest, WithoutDelegateTheStepStillRunsAndRemovesTheIntermediate) {
    TempDir resources("nodelegate");
    makeFramework(resources.path(), std::string(kCopies));
    BundleResources bundle(resources.path());
    const std::string intermediate = resources.file("clip_Cylinder.mp4");
    const std::string final = resources.file("clip_Cylinder_360.mp4");
    ASSERT_TRUE(writeFile(intermediate, "encoded video"));

    const StepResult result = endWithMetadataStep(intermediate, final, false);
    EXPECT_TRUE(result.ends.empty());
    EXPECT_EQ(occurrences(result.log, "找到"), 1u) << result.log;
    EXPECT_EQ(readFile(final), "encoded video");
    EXPECT_FALSE(fs::exists(intermediate));
}

// With no Framework folder at all, the step fails with one log line and keeps the intermediate.
TEST(MetadataStepTest, MissingFrameworkFailsWithALogLine) {
    TempDir resources("noframework");
    BundleResources bundle(resources.path());
    const std::string intermediate = resources.file("clip_Sphere.mp4");
    ASSERT_TRUE(writeFile(intermediate, "encoded video"));

    const StepResult result = endWithMetadataStep(intermediate, resources.file("clip_Sphere_360.mp4"));
    EXPECT_EQ(result.ends, std::vector<bool>{false});
    EXPECT_EQ(occurrences(result.log, "\"Framework\" is missing"), 1u) << result.log;
    EXPECT_TRUE(fs::exists(intermediate));
}

// The threadsafe style runs the body in a freshly started child. Its library holds an encodings
// package that raises on import, so the interpreter cannot start; the child exits 0 only if the
// end was false and the intermediate kept, and its stderr must contain "cannot start from".
TEST(MetadataStepTest, DamagedLibraryFailsTheStepWithoutEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Run in a child process: CPython stays half-started after such a failure.
    EXPECT_EXIT(
        {
            TempDir resources("damaged");
            const fs::path library = resources.path() / "Framework" / "lib" / "python3.11";
            fs::create_directories(library / "encodings");
            writeFile(library / "os.py", "");
            writeFile(library / "encodings" / "__init__.py", "raise ImportError('damaged')\n");
            writeFile(resources.path() / "Framework" / "metadata_utils.py", kCopies);
            BundleResources bundle(resources.path());
            const std::string intermediate = resources.file("clip_Sphere.mp4");
            writeFile(intermediate, "encoded video");

            const auto model = TransFormatModel::initWithCfish(nullptr);
            const auto delegate = std::make_shared<RecordingDelegate>();
            model->setDelegate(delegate);
            model->setIsAddSphere(true);
            TransFormatModelTestAccess access(*model);
            access.setPaths(intermediate, resources.file("clip_Sphere_360.mp4"));
            access.setResult(0);
            model->endOpenFile();
            const bool reported = delegate->ends() == std::vector<bool>{false} && fs::exists(intermediate);
            std::exit(reported ? 0 : 2);
        },
        testing::ExitedWithCode(0), "cannot start from");
}

// A start that fails for lack of a library must leave nothing that blocks later steps: two steps
// in a new folder both start their interpreter and succeed.
TEST(MetadataStepTest, HomeWithoutLibraryFailsAndTheNextStepsWork) {
    {
        TempDir resources("broken");
        makeFramework(resources.path(), std::string(kCopies), false);
        BundleResources bundle(resources.path());
        const std::string intermediate = resources.file("clip_Sphere.mp4");
        ASSERT_TRUE(writeFile(intermediate, "encoded video"));

        const StepResult result = endWithMetadataStep(intermediate, resources.file("clip_Sphere_360.mp4"));
        EXPECT_EQ(result.ends, std::vector<bool>{false});
        EXPECT_EQ(occurrences(result.log, "cannot start"), 1u) << result.log;
        EXPECT_EQ(occurrences(result.log, "导入成功1"), 0u);
        EXPECT_TRUE(fs::exists(intermediate));
    }
    TempDir resources("afterbroken");
    makeFramework(resources.path(), std::string(kCopies));
    BundleResources bundle(resources.path());
    for (const char* name : {"first", "second"}) {
        const std::string intermediate = resources.file(std::string(name) + "_Sphere.mp4");
        const std::string final = resources.file(std::string(name) + "_Sphere_360.mp4");
        ASSERT_TRUE(writeFile(intermediate, name));
        const StepResult result = endWithMetadataStep(intermediate, final);
        EXPECT_EQ(result.ends, std::vector<bool>{true}) << name << " step, log:\n" << result.log;
        EXPECT_EQ(readFile(final), name);
    }
}

// Each thread builds its own EmbeddedPython and calls the module, which writes a journal next to
// in_path and sleeps 50 ms between its entry and exit. Calls that run one after the other give
// enter, exit twice; overlapping ones would give two enters in a row.
TEST(MetadataStepTest, StepsOnTwoThreadsNeverOverlap) {
    TempDir resources("overlap");
    // Each call notes its entry and exit; a call that overlapped another would
    // find the other's entry still open.
    const std::string module = R"(
import os, time
def inputmetadata(in_path, out_path):
    journal = os.path.join(os.path.dirname(in_path), "journal")
    with open(journal, "a") as f:
        f.write("enter\n")
    time.sleep(0.05)
    with open(journal, "a") as f:
        f.write("exit\n")
    with open(out_path, "w") as f:
        f.write("done")
)";
    makeFramework(resources.path(), module);
    BundleResources bundle(resources.path());
    // The && skips the call when the import fails, so success means both worked.
    const auto runStep = [&resources](const std::string& name, bool* success) {
        EmbeddedPython python((resources.path() / "Framework").string());
        *success = python.importModule("metadata_utils") &&
                   python.callFunction("inputmetadata", resources.file(name), resources.file(name + "_360"));
    };
    bool firstSucceeded = false;
    bool secondSucceeded = false;
    std::thread first(runStep, "a", &firstSucceeded);
    std::thread second(runStep, "b", &secondSucceeded);
    first.join();
    second.join();
    EXPECT_TRUE(firstSucceeded);
    EXPECT_TRUE(secondSucceeded);
    EXPECT_EQ(readFile(resources.file("journal")), "enter\nexit\nenter\nexit\n");
}

// The window closes, or a stop signal arrives, while the module copies a long
// video: the call ends inside Python, where the module can clean up.
TEST(MetadataStepTest, AStopEndsARunningStepWhichLeavesNoFileBehind) {
    TempDir resources("stopped");
    makeFramework(resources.path(), std::string(R"(
import os, time
def inputmetadata(in_path, out_path):
    folder = os.path.dirname(in_path)
    try:
        open(os.path.join(folder, "entered"), "w").close()
        while True:
            time.sleep(0.005)
    except KeyboardInterrupt:
        open(os.path.join(folder, "interrupted"), "w").close()
        raise
)"));
    BundleResources bundle(resources.path());
    // Twice: every step starts its interpreter anew, on a thread of its own.
    for (int round = 0; round < 2; ++round) {
        const std::string intermediate = resources.file("clip_Sphere.mp4");
        const std::string final = resources.file("clip_Sphere_360.mp4");
        ASSERT_TRUE(writeFile(intermediate, "encoded video"));
        // Waits for the module's entered marker, at most a minute so a module that never starts
        // cannot hang the test, then calls requestStop while endOpenFile runs on its own thread.
        const StepResult result = endWithMetadataStep(intermediate, final, true, [&](TransFormatModel& model) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!fs::exists(resources.file("entered")) && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            model.requestStop();
        });

        // The interrupted marker is written only in the KeyboardInterrupt branch, so its presence
        // shows the stop reached the running Python code as that exception; the step then fails,
        // removing the intermediate and leaving no final file.
        EXPECT_EQ(result.ends, std::vector<bool>{false}) << "round " << round << ", log:\n" << result.log;
        EXPECT_TRUE(fs::exists(resources.file("interrupted"))) << "round " << round;
        EXPECT_EQ(occurrences(result.log, "The metadata step was stopped."), 1u) << result.log;
        EXPECT_FALSE(fs::exists(intermediate)) << "a stop leaves no unfinished result";
        EXPECT_FALSE(fs::exists(final));
        EXPECT_FALSE(TransFormatModel::isConversionRunning());
        // The markers are removed so the next round waits for a fresh entry.
        fs::remove(resources.file("entered"));
        fs::remove(resources.file("interrupted"));
    }
}

// A stop that comes before the call keeps the module from running at all.
TEST(MetadataStepTest, AStopBeforeTheCallSkipsTheModule) {
    TempDir resources("stopfirst");
    makeFramework(resources.path(), std::string(kCopies));
    BundleResources bundle(resources.path());
    const std::string intermediate = resources.file("clip_Sphere.mp4");
    ASSERT_TRUE(writeFile(intermediate, "encoded video"));
    // The stop flag is already set when callFunction receives it, so the call returns false and
    // the module never writes the final file.
    const std::atomic<bool> stop{true};
    EmbeddedPython python((resources.path() / "Framework").string());
    ASSERT_TRUE(python.importModule("metadata_utils"));
    EXPECT_FALSE(python.callFunction("inputmetadata", intermediate, resources.file("clip_Sphere_360.mp4"), &stop));
    EXPECT_FALSE(fs::exists(resources.file("clip_Sphere_360.mp4")));
}

// Uses the bundle's own resource path, not a test folder, so it checks the layout the build
// stages.
TEST(MetadataStepTest, StagedFrameworkStartsWithItsLibraryAndFindsTheModule) {
    // The build stages the interpreter's home into share/fisheye-unwrap beside bin/.
    const std::optional<std::string> home = platform::Bundle::mainBundle().pathForResource("Framework");
    ASSERT_TRUE(home) << "no Framework in " << platform::Bundle::mainBundle().resourcePath();
    EmbeddedPython python(*home);
    ASSERT_TRUE(python.isRunning());
    EXPECT_TRUE(python.importModule("metadata_utils"));
    EXPECT_TRUE(python.importModule("_bz2")) << "extension modules come from lib-dynload";
    ASSERT_TRUE(python.importModule("posixpath"));
    // A call succeeds with two str arguments, and a name the module lacks makes callFunction
    // return false.
    EXPECT_TRUE(python.callFunction("join", "/a", "b"));
    EXPECT_FALSE(python.callFunction("no_such_function", "/a", "b"));
}

}  // namespace
