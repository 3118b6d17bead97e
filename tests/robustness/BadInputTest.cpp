// Damaged, unusual and obstructed inputs through TransFormatModel, as the
// window starts a conversion: each ends with one end callback of the expected
// outcome, the input and every file that was there before stay byte for byte,
// and nothing is left beside them but the results the case names.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BadInputFiles.h"
#include "PermissionBits.h"
#include "pipeline/FileModel.h"
#include "pipeline/TransFormatModel.h"
#include "services/BackgroundThread.h"
#include "services/MainQueue.h"
#include "tests/support/ClipFixtures.h"
#include "tests/support/TempDir.h"

namespace {

using namespace bad_input;
using test_support::TempDir;

constexpr double kSphere = 11.0 / 7.0;
constexpr double kCylinder = 0.0;

class EndRecorder : public TransFormatModelDelegate {
public:
    void transFormatConvertEnd(bool success) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(success);
    }
    // On the main queue: the first picture is through.
    void transFormatProgress(double) override {
        if (onProgress) {
            onProgress();
        }
    }
    std::function<void()> onProgress;

    std::vector<bool> ends() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> ends_;
};

// Far beyond any conversion of these clips, even under a sanitizer.
constexpr auto kHangTimeout = std::chrono::minutes(2);

// Lets go of whatever a FIFO of the folder holds blocked: an open for reading
// or writing finds its other end, then a read its end of file and a write a
// broken pipe.
void releaseFifos(const fs::path& folder) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_fifo(error)) {
            const int fd = open(entry.path().c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

struct Ended {
    std::vector<bool> ends;  // the end callbacks
    std::string printed;     // standard output
    std::string logged;      // standard error: log lines and FFmpeg's own
};

// The last part of what a conversion wrote, enough to tell why it ended: some
// inputs give a line for each of many thousand packets.
std::string lastWords(const Ended& ended) {
    constexpr std::size_t kShown = 3000;
    const auto last = [](const std::string& text) {
        return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
    };
    return "standard output:\n" + last(ended.printed) + "\nlog:\n" + last(ended.logged);
}

// One conversion as the window starts it, with what it wrote. One that hangs
// fails the test, and its FIFOs are released so that it can end.
Ended convert(TransFormatModel& model, const fs::path& input, double mode, bool isAddSphere,
              const std::function<void()>& onHang = nullptr, std::function<void()> onProgress = nullptr) {
    auto file = std::make_shared<FileModel>();
    file->setNAME(input.filename().string());
    file->setFPATH(input.parent_path().string());
    file->setMovPath(input.string());
    auto recorder = std::make_shared<EndRecorder>();
    recorder->onProgress = std::move(onProgress);
    model.setDelegate(recorder);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    model.startTrans(file, mode, isAddSphere);
    const auto giveUp = std::chrono::steady_clock::now() + kHangTimeout;
    bool hung = false;
    // The end is sent before the model lets the next conversion start.
    while (TransFormatModel::isConversionRunning()) {
        platform::MainQueue::shared().drainWaiting(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() > giveUp) {
            if (!hung) {
                hung = true;
                if (onHang) {
                    onHang();
                }
            }
            releaseFifos(input.parent_path());
        }
    }
    platform::joinBackgroundThreads();
    platform::MainQueue::shared().drain();
    model.setDelegate(nullptr);
    std::fflush(stdout);
    Ended ended{recorder->ends(), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    if (hung) {
        ADD_FAILURE() << "the conversion of " << input << " hangs; " << lastWords(ended);
    }
    return ended;
}

enum class Expect { Success, Failure };

// What stands in the way when the conversion starts; the output folder is the input's own.
enum class Obstacle {
    None,
    ReadOnlyInput,
    ReadOnlyFolder,
    ReadOnlyIntermediate,      // an earlier file by the intermediate's name, read-only
    ReadOnlyFinal,             // the same for the final file of the metadata step
    IntermediateLinksToInput,  // the intermediate's name is a symbolic link to the input
    FinalLinksToInput,
    IntermediateLinksToDevice, // the intermediate's name is a link to /dev/full, where every write fails
    IntermediateLinksToAFile,  // the intermediate's name is a symbolic link to the user's notes.txt
    IntermediateHardLinked,    // the intermediate's name is a hard link of the user's notes.txt
    IntermediateLinkDangles,   // a symbolic link at the intermediate's name leads nowhere
    IntermediateLinkLoops,     // a symbolic link at the intermediate's name leads to itself
    EarlierResultAndAStopDuringTheProbe,  // a kept intermediate, and the user stops before the output opens
    FileSizeLimit,             // files may not grow past a few kB: writes fail part of the way
    HeldFifoInput,             // the input is a FIFO that the test holds open without writing
    FifoAtIntermediate,        // a FIFO by the intermediate's name, which nobody reads
    FifoAtFinal,               // the same for the final file's name
    StaleTemporaries,          // hidden copies of the final file left by a killed process and by a running one
    StopAtTheFirstPicture,     // the user stops the conversion once its first picture is through
};

using InputWriter = std::function<bool(const fs::path& input)>;

struct BadInputCase {
    const char* name;
    const char* folder;  // the input's folder, which the outputs share
    const char* file;    // the input's file name
    InputWriter writeInput;
    double mode;
    bool isAddSphere;
    Obstacle obstacle;
    Expect expected;
    // Files the conversion leaves beside what was there; a listed file that
    // was there before may be replaced.
    std::set<std::string> results;
    const char* logged = nullptr;  // a line the log must hold, if any
    // Files that were there before and are to be gone.
    std::set<std::string> removed = {};
};
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

InputWriter bytes(std::string content) {
    return [content = std::move(content)](const fs::path& input) { return writeBytes(input, content); };
}

InputWriter clip(const std::string& name, const std::string& arguments) {
    return [=](const fs::path& input) { return copyFile(makeClip(name, arguments), input); };
}

InputWriter editedClip(const std::string& name, const std::string& arguments,
                       std::function<bool(std::string&)> edit) {
    return [=](const fs::path& input) {
        const std::string made = makeClip(name, arguments);
        if (made.empty()) {
            return false;
        }
        std::string content = readBytes(made);
        return edit(content) && writeBytes(input, content);
    };
}

InputWriter fifo() {
    return [](const fs::path& input) { return mkfifo(input.c_str(), 0644) == 0; };
}

// The y4m header of one 4:2:0 picture of the given size, followed by far
// fewer bytes than the picture needs.
InputWriter frameHeader(int width, int height) {
    return bytes("YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                 " F30:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(4096, '\x80'));
}

// A 128x64 H.264 clip with AAC audio; the sphere is 64x32, the cylinder 64x48.
std::string testClip(double seconds, const std::string& extra = "") {
    const std::string duration = std::to_string(seconds);
    return "-f lavfi -i testsrc2=size=128x64:rate=30:duration=" + duration + " -f lavfi -i sine=duration=" +
           duration + ":sample_rate=44100 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + extra;
}

// One 64x64 raw RGB picture behind `tinySamples` one-byte samples that give
// none: a file that costs the probe for the first picture many packets.
InputWriter pictureBehindTinySamples(int tinySamples) {
    return editedClip("rawpicture.mov",
                      "-f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 1 -pix_fmt rgb24 -c:v rawvideo",
                      [tinySamples](std::string& content) { return putTinySamplesFirst(content, tinySamples); });
}

// A video's first packet behind more of a PCM stream than the stream
// information reads (5 MB), which then tells neither its pixel format nor,
// in MPEG-TS, its size. MP4 takes no PCM: the output has the video alone.
InputWriter videoBehindALargeStream(const std::string& name, const std::string& pcm) {
    return [=](const fs::path& input) {
        const std::string video = makeClip("videoonly.mp4", testClip(2, "-map 0:v"));
        return !video.empty() &&
               copyFile(makeClip(name, "-f lavfi -i anoisesrc=r=48000:d=6 -itsoffset 5 -i " +
                                           test_support::quoted(video) + " -map 0:a -map 1:v -ac 8 " + pcm + " -c:v copy"),
                        input);
    };
}

// One picture size through scale, in 4:4:4 so that x264 takes odd sizes.
std::string sizedClip(int width, int height) {
    return "-f lavfi -i testsrc2=size=160x80:rate=30:duration=0.5 -vf scale=" + std::to_string(width) + ":" +
           std::to_string(height) + " -c:v libx264 -pix_fmt yuv444p";
}

// A process id that no process has now: one of a child that has ended.
pid_t endedProcessId() {
    static const pid_t ended = [] {
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return child;
    }();
    return ended;
}

// The metadata step's hidden copy of clip_Sphere_360.mp4 as a process `pid` names it.
std::string temporaryName(pid_t pid) { return ".clip_Sphere_360.mp4." + std::to_string(pid) + ".0.tmp"; }
std::string staleTemporaryName() { return temporaryName(endedProcessId()); }

const char* const kPlain = "clips";
const char* const kUnusual = "my clips, ü 视频 %41 +";

std::vector<BadInputCase> badInputCases() {
    const auto cutInHalf = [](std::string& content) {
        content.resize(content.size() / 2);
        return true;
    };
    return {
        {"ZeroByteFile", kPlain, "clip.mp4", bytes(""), kSphere, false, Obstacle::None, Expect::Failure, {}},
        {"TextFileNamedMp4", kPlain, "notes.mp4", bytes("These are notes, not a video.\n"), kSphere, false,
         Obstacle::None, Expect::Failure, {}},
        {"FolderNamedMp4", kPlain, "clip.mp4",
         [](const fs::path& input) { return fs::create_directory(input); }, kSphere, false, Obstacle::None,
         Expect::Failure, {}},
        // The index is at the end, so half the file has none.
        {"CutAtHalfWithTheIndexLast", kPlain, "clip.mp4", editedClip("whole.mp4", testClip(1), cutInHalf), kSphere,
         false, Obstacle::None, Expect::Failure, {}},
        // The index is whole: what the first half holds is converted, as a player plays it.
        {"CutAtHalfWithTheIndexFirst", kPlain, "clip.mp4",
         editedClip("faststart.mp4", testClip(1, "-movflags +faststart"), cutInHalf), kSphere, false,
         Obstacle::None, Expect::Success, {"clip_Sphere.mp4"}},
        // All the media, no index.
        {"MoovMissing", kPlain, "clip.mp4",
         editedClip("faststart.mp4", testClip(1, "-movflags +faststart"),
                    [](std::string& content) { return removeBox(content, "moov"); }),
         kSphere, false, Obstacle::None, Expect::Failure, {}},
        {"AudioOnlyMp4", kPlain, "clip.mp4", clip("audioonly.mp4", "-f lavfi -i sine=duration=1 -c:a aac"), kSphere,
         false, Obstacle::None, Expect::Failure, {}},
        // Pictures that do not decode cost only themselves.
        {"GarbageAfterTheFirstPictures", kPlain, "clip.mp4",
         editedClip("videoonly.mp4", testClip(2, "-map 0:v"),
                    [](std::string& content) { return garbleNalUnits(content, 8); }),
         kCylinder, false, Obstacle::None, Expect::Success, {"clip_Cylinder.mp4"}},
        // The probe for the first picture keeps what it reads, each packet
        // costing its own memory: 250000 one-byte packets fit, 270000 do not.
        {"PictureBehindManyTinyPackets", kPlain, "clip.mov", pictureBehindTinySamples(250000), kSphere, false,
         Obstacle::None, Expect::Success, {"clip_Sphere.mp4"}},
        {"PictureBehindTooManyTinyPackets", kPlain, "clip.mov", pictureBehindTinySamples(270000), kSphere, false,
         Obstacle::None, Expect::Failure, {}, "The video stream gave no picture."},
        // Size and format come from the first picture.
        {"VideoBehindALargeStreamInMov", kPlain, "clip.mov", videoBehindALargeStream("behind.mov", "-c:a pcm_s32le"),
         kSphere, false, Obstacle::None, Expect::Success, {"clip_Sphere.mp4"}},
        {"VideoBehindALargeStreamInMpegTs", kPlain, "clip.ts",
         videoBehindALargeStream("behind.ts", "-c:a s302m -strict -2"), kCylinder, false, Obstacle::None,
         Expect::Success, {"clip_Cylinder.mp4"}},
        // A band needs rows: the unwrap refuses a 1-pixel frame.
        {"OnePixelVideo", kPlain, "clip.mp4", clip("onepixel.mp4", sizedClip(1, 1)), kSphere, false,
         Obstacle::None, Expect::Failure, {}},
        // The sphere is 65x32, encoded as 64x32: H.264 in 4:2:0 takes no odd width.
        {"OddSizedVideoWithAnOddPanorama", kPlain, "clip.mp4", clip("odd.mp4", sizedClip(129, 65)), kSphere, false,
         Obstacle::None, Expect::Success, {"clip_Sphere.mp4"}},
        {"OddSizedVideoWithAnEvenPanorama", kPlain, "clip.mp4", clip("oddwidth.mp4", sizedClip(129, 64)), kSphere,
         false, Obstacle::None, Expect::Success, {"clip_Sphere.mp4"}},
        // 16000x16000 passes FFmpeg's size check: the buffers are made, the picture is short.
        {"VeryLargeFrameSizeHeader", kPlain, "clip.y4m", frameHeader(16000, 16000), kSphere, false, Obstacle::None,
         Expect::Failure, {}},
        {"FrameSizeHeaderBeyondFfmpegsLimit", kPlain, "clip.y4m", frameHeader(40000, 40000), kSphere, false,
         Obstacle::None, Expect::Failure, {}},
        {"PathWithBlanksNonAsciiPercentAndPlus", kUnusual, "my clip ü%d+%41+.mp4", clip("whole.mp4", testClip(1)),
         kSphere, true, Obstacle::None, Expect::Success, {"my clip ü%d+%41+_Sphere_360.mp4"}},
        {"ReadOnlyInput", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, false,
         Obstacle::ReadOnlyInput, Expect::Success, {"clip_Sphere.mp4"}},
        // The system's reason reaches the log.
        {"ReadOnlyOutputFolder", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::ReadOnlyFolder, Expect::Failure, {}, ": Permission denied"},
        {"ReadOnlyIntermediateExists", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::ReadOnlyIntermediate, Expect::Failure, {}, ": Permission denied"},
        // The metadata step fails; the intermediate file stays as the only result.
        {"ReadOnlyFinalExists", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kCylinder, true,
         Obstacle::ReadOnlyFinal, Expect::Failure, {"clip_Cylinder.mp4"}},
        {"IntermediateNameLinksToTheInput", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, false,
         Obstacle::IntermediateLinksToInput, Expect::Failure, {}},
        // A link at the intermediate's name is replaced by a file of its own,
        // never followed: what it leads to stays as it was.
        {"IntermediateNameLinksToADevice", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::IntermediateLinksToDevice, Expect::Success, {"clip_Sphere_360.mp4"},
         "A link stood at the output file's name", {"clip_Sphere.mp4"}},
        {"IntermediateNameLinksToAnotherFile", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, false,
         Obstacle::IntermediateLinksToAFile, Expect::Success, {"clip_Sphere.mp4"}},
        {"IntermediateNameIsAHardLinkOfAnotherFile", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere,
         false, Obstacle::IntermediateHardLinked, Expect::Success, {"clip_Sphere.mp4"}},
        {"DanglingLinkAtTheIntermediateName", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kCylinder, false,
         Obstacle::IntermediateLinkDangles, Expect::Success, {"clip_Cylinder.mp4"}},
        {"LinkLoopAtTheIntermediateName", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::IntermediateLinkLoops, Expect::Success, {"clip_Sphere_360.mp4"}, nullptr, {"clip_Sphere.mp4"}},
        // A file whose writes failed part of the way has no index: no player
        // could play it, so it is no result.
        {"WritesFailPartOfTheWay", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, false,
         Obstacle::FileSizeLimit, Expect::Failure, {},
         "could not be finished and cannot be played; it is removed."},
        // The link is replaced by the final file; what it pointed at is not touched.
        {"FinalNameLinksToTheInput", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::FinalLinksToInput, Expect::Success, {"clip_Sphere_360.mp4"}},
        // FIFOs block whoever opens or reads them: each is refused before it is opened.
        {"FifoAsInputWithoutWriter", kPlain, "clip.mp4", fifo(), kSphere, true, Obstacle::None, Expect::Failure, {}},
        {"FifoAsInputWhoseWriterNeverWrites", kPlain, "clip.mp4", fifo(), kSphere, true, Obstacle::HeldFifoInput,
         Expect::Failure, {}},
        {"FifoAtTheIntermediateName", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::FifoAtIntermediate, Expect::Failure, {}},
        {"FifoAtTheFinalName", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kCylinder, true,
         Obstacle::FifoAtFinal, Expect::Failure, {}},
        // Only the copy whose process no longer runs is known to be abandoned.
        {"StaleTemporariesOfTheFinalFile", kPlain, "clip.mp4", clip("whole.mp4", testClip(1)), kSphere, true,
         Obstacle::StaleTemporaries, Expect::Success, {"clip_Sphere_360.mp4"}, nullptr, {staleTemporaryName()}},
        // A stop is the user's choice, not a fault of the input: no half-written file stays.
        {"StoppedAfterTheFirstPicture", kPlain, "clip.mp4", clip("long.mp4", testClip(4)), kSphere, true,
         Obstacle::StopAtTheFirstPicture, Expect::Failure, {}},
        {"StoppedAfterTheFirstPictureWithoutMetadataStep", kPlain, "clip.mp4", clip("long.mp4", testClip(4)),
         kCylinder, false, Obstacle::StopAtTheFirstPicture, Expect::Failure, {}},
        // Stopped while it looks for the first picture, the conversion never
        // opened its output: the file by that name is an earlier one's, and stays.
        {"StoppedDuringTheProbeBesideAnEarlierResult", kPlain, "clip.mov", pictureBehindTinySamples(250000), kSphere,
         false, Obstacle::EarlierResultAndAStopDuringTheProbe, Expect::Failure, {},
         "The conversion was asked to stop."},
    };
}

// The outputs' names as the file model makes them from the input's name.
std::string baseName(const BadInputCase& c) {
    const std::string file = c.file;
    return file.substr(0, file.find('.'));
}
std::string intermediateName(const BadInputCase& c) {
    return baseName(c) + (c.mode < 0.01 ? "_Cylinder" : "_Sphere") + ".mp4";
}
std::string finalName(const BadInputCase& c) {
    return baseName(c) + (c.mode < 0.01 ? "_Cylinder_360" : "_Sphere_360") + ".mp4";
}

// A descriptor that the test holds open while the conversion runs.
class HeldOpen {
public:
    HeldOpen() = default;
    explicit HeldOpen(int fd) : fd_(fd) {}
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    HeldOpen(HeldOpen&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldOpen& operator=(HeldOpen&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    void release() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct PlacedObstacle {
    std::optional<fs::path> refusing;  // the path that must refuse writes, if any
    HeldOpen held;
};

// Puts the case's obstacle in place.
PlacedObstacle placeObstacle(const BadInputCase& c, const fs::path& folder, const fs::path& input) {
    const std::string earlier = "an earlier result, kept by its owner\n";
    switch (c.obstacle) {
        case Obstacle::None:
            return {};
        case Obstacle::ReadOnlyInput:
            chmod(input.c_str(), 0444);
            return {input, {}};
        case Obstacle::ReadOnlyFolder:
            chmod(folder.c_str(), 0555);
            return {folder, {}};
        case Obstacle::ReadOnlyIntermediate:
        case Obstacle::ReadOnlyFinal: {
            const fs::path existing =
                folder / (c.obstacle == Obstacle::ReadOnlyFinal ? finalName(c) : intermediateName(c));
            writeBytes(existing, earlier);
            chmod(existing.c_str(), 0444);
            return {existing, {}};
        }
        case Obstacle::IntermediateLinksToInput:
            fs::create_symlink(input.filename(), folder / intermediateName(c));
            return {};
        case Obstacle::FinalLinksToInput:
            fs::create_symlink(input.filename(), folder / finalName(c));
            return {};
        case Obstacle::IntermediateLinksToDevice:
            fs::create_symlink("/dev/full", folder / intermediateName(c));
            return {};
        case Obstacle::IntermediateLinksToAFile:
        case Obstacle::IntermediateHardLinked:
            writeBytes(folder / "notes.txt", "the user's notes\n");
            if (c.obstacle == Obstacle::IntermediateHardLinked) {
                fs::create_hard_link(folder / "notes.txt", folder / intermediateName(c));
            } else {
                fs::create_symlink("notes.txt", folder / intermediateName(c));
            }
            return {};
        case Obstacle::IntermediateLinkDangles:
            fs::create_symlink("missing.mp4", folder / intermediateName(c));
            return {};
        case Obstacle::IntermediateLinkLoops:
            fs::create_symlink(intermediateName(c), folder / intermediateName(c));
            return {};
        case Obstacle::EarlierResultAndAStopDuringTheProbe:
            writeBytes(folder / intermediateName(c), earlier);
            return {};
        case Obstacle::FileSizeLimit:
            return {};
        case Obstacle::HeldFifoInput:
            // Read and write: opening a FIFO so never blocks, and it holds a writer.
            return {std::nullopt, HeldOpen(open(input.c_str(), O_RDWR | O_NONBLOCK))};
        case Obstacle::FifoAtIntermediate:
        case Obstacle::FifoAtFinal:
            mkfifo((folder / (c.obstacle == Obstacle::FifoAtFinal ? finalName(c) : intermediateName(c))).c_str(), 0644);
            return {};
        case Obstacle::StaleTemporaries:
            writeBytes(folder / staleTemporaryName(), "half a copy");
            writeBytes(folder / temporaryName(getppid()), "a copy being written");
            return {};
        case Obstacle::StopAtTheFirstPicture:
            return {};
    }
    return {};
}

// While alive, a write into a FIFO whose reader has gone fails with EPIPE
// instead of ending the process.
class BrokenPipesIgnored {
public:
    BrokenPipesIgnored() : previous_(signal(SIGPIPE, SIG_IGN)) {}
    ~BrokenPipesIgnored() { signal(SIGPIPE, previous_); }
    BrokenPipesIgnored(const BrokenPipesIgnored&) = delete;
    BrokenPipesIgnored& operator=(const BrokenPipesIgnored&) = delete;

private:
    sighandler_t previous_;
};

// Whether this thread is now refused writing into `path` (a folder or a file).
bool writesAreRefused(const fs::path& path) {
    if (fs::is_directory(path)) {
        const fs::path probe = path / ".write-probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            return false;
        }
        return errno == EACCES;
    }
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EACCES;
}

// Well below the intermediate file's size, well above its header.
constexpr rlim_t kFileSizeLimit = 4096;

// While alive, no file of the process grows past `bytes`: a write beyond
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previousHandler_ = SIG_DFL;
};

void makeWritableAgain(const fs::path& folder) {
    chmod(folder.c_str(), 0755);
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_symlink(error)) {
            chmod(entry.path().c_str(), entry.is_directory(error) ? 0755 : 0644);
        }
    }
}

class BadInputTest : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, EndsAsExpectedAndLeavesEveryFileThatWasThere) {
    const BadInputCase& c = GetParam();
    TempDir root(std::string("bad_input_") + c.name);
    const fs::path folder = root.path() / c.folder;
    fs::create_directories(folder);
    const fs::path input = folder / c.file;
    ASSERT_TRUE(c.writeInput(input)) << "could not make the input of " << c.name;
    PlacedObstacle obstacle = placeObstacle(c, folder, input);
    const std::map<std::string, std::string> before = folderContents(folder);
    const std::string inputBytes = readBytes(input);

    Ended ended;
    {
        std::optional<PermissionBitsHonoured> honoured;
        if (obstacle.refusing) {
            honoured.emplace();
            if (!writesAreRefused(*obstacle.refusing)) {
                honoured.reset();
                makeWritableAgain(folder);
                // A case that cannot be run fails: CI would otherwise never run it.
                FAIL() << "writes into " << *obstacle.refusing
                       << " are not refused: this process passes permission bits and cannot drop that";
            }
        }
        std::optional<FileSizeLimit> limit;
        if (c.obstacle == Obstacle::FileSizeLimit) {
            limit.emplace(kFileSizeLimit);
        }
        const BrokenPipesIgnored brokenPipes;
        const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
        std::function<void()> onProgress;
        if (c.obstacle == Obstacle::StopAtTheFirstPicture) {
            onProgress = [&model] { model->requestStop(); };
        }
        // The probe of this input takes seconds: the stop comes long before its end.
        std::thread stopper;
        if (c.obstacle == Obstacle::EarlierResultAndAStopDuringTheProbe) {
            stopper = std::thread([&model] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                model->requestStop();
            });
        }
        ended = convert(*model, input, c.mode, c.isAddSphere, [&obstacle] { obstacle.held.release(); },
                       std::move(onProgress));
        if (stopper.joinable()) {
            stopper.join();
        }
    }
    obstacle.held.release();
    makeWritableAgain(folder);

    EXPECT_EQ(ended.ends, std::vector<bool>{c.expected == Expect::Success})
        << "end callbacks of " << c.name << "; " << lastWords(ended);
    if (c.logged != nullptr) {
        EXPECT_NE(ended.logged.find(c.logged), std::string::npos)
            << "no \"" << c.logged << "\" in the log of " << c.name << "; " << lastWords(ended);
    }
    EXPECT_TRUE(readBytes(input) == inputBytes) << "the input of " << c.name << " changed";

    const std::map<std::string, std::string> after = folderContents(folder);
    std::set<std::string> expectedNames(c.results);
    for (const auto& [name, content] : before) {
        if (c.removed.count(name) != 0) {
            continue;
        }
        expectedNames.insert(name);
        if (c.results.count(name) == 0) {
            const auto now = after.find(name);
            EXPECT_TRUE(now != after.end() && now->second == content) << name << " changed in " << c.name;
        }
    }
    std::set<std::string> names;
    for (const auto& entry : after) {
        names.insert(entry.first);
    }
    EXPECT_EQ(names, expectedNames) << "files beside the input of " << c.name;

    for (const std::string& result : c.expected == Expect::Success ? c.results : std::set<std::string>{}) {
        EXPECT_FALSE(fs::is_symlink(folder / result)) << result << " of " << c.name << " is a link";
        const std::vector<std::string> streams = probeStreams((folder / result).string());
        ASSERT_FALSE(streams.empty()) << result << " of " << c.name << " does not open";
        EXPECT_EQ(streams.front().rfind("h264,video,", 0), 0u) << result << ": " << streams.front();
        // Every picture the input still gives reaches the output, at its end too.
        EXPECT_EQ(test_support::referenceFrameCount((folder / result).string()), test_support::referenceFrameCount(input.string())) << result << " of " << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(BadInputs, BadInputTest, testing::ValuesIn(badInputCases()),
                         [](const testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

// Names that the file system or the system cannot take: the intermediate's
// fits, a later file's does not. Found only once the whole video was
// converted, they would cost it; found first, nothing is written.
struct NameLimitCase {
    const char* name;
    std::string file;      // the input's file name
    std::size_t folderLength;  // of the input's folder, 0 for the test's own
    bool isAddSphere;
    Expect expected;
    const char* logged;  // a line the log must hold, if any
};
void PrintTo(const NameLimitCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int k = 0; k < times; ++k) {
        all += text;
    }
    return all;
}

// A folder under `root` whose path is exactly `length` bytes long.
fs::path folderOfLength(const fs::path& root, std::size_t length) {
    fs::path folder = root;
    while (folder.string().size() < length) {
        const std::size_t left = length - folder.string().size() - 1;  // less the separator
        folder /= std::string(std::min<std::size_t>(left, 200), 'd');
    }
    return folder;
}

class OutputNameLimitTest : public testing::TestWithParam<NameLimitCase> {};

TEST_P(OutputNameLimitTest, AFileThatCannotBeNamedStopsTheConversionBeforeItWrites) {
    const NameLimitCase& c = GetParam();
    TempDir root(std::string("name_limit_") + c.name);
    const fs::path folder = c.folderLength > 0 ? folderOfLength(root.path(), c.folderLength) : root.path();
    ASSERT_TRUE(c.folderLength == 0 || folder.string().size() == c.folderLength);
    fs::create_directories(folder);
    const fs::path input = folder / c.file;
    ASSERT_TRUE(copyFile(makeClip("whole.mp4", testClip(1)), input));

    const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    const Ended ended = convert(*model, input, kSphere, c.isAddSphere);
    EXPECT_EQ(ended.ends, std::vector<bool>{c.expected == Expect::Success}) << lastWords(ended);
    if (c.logged != nullptr) {
        EXPECT_NE(ended.logged.find(c.logged), std::string::npos) << lastWords(ended);
    }
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        files += entry.path() != input ? 1 : 0;
    }
    EXPECT_EQ(files, c.expected == Expect::Success ? 1u : 0u) << "files beside the input";
}

// On Linux a name takes at most 255 bytes, a path 4095. 81 three-byte
// characters: the intermediate's name is 254 bytes, the final's 258. The
// intermediate's path is the folder's and 13 bytes, the final's 17, the
// metadata step's copy's 26 and the process id's digits.
INSTANTIATE_TEST_SUITE_P(
    Names, OutputNameLimitTest,
    testing::Values(NameLimitCase{"FinalNameTooLong", repeated("日", 81) + ".mp4", 0, true, Expect::Failure,
                                  "The final file's name"},
                    NameLimitCase{"TheSameNameWithoutTheMetadataStep", repeated("日", 81) + ".mp4", 0, false,
                                  Expect::Success, nullptr},
                    NameLimitCase{"FinalPathTooLong", "a.mp4", 4080, true, Expect::Failure, "The final file's path"},
                    NameLimitCase{"CopyPathTooLong", "a.mp4", 4078, true, Expect::Failure,
                                  "The metadata step's copy of"},
                    NameLimitCase{"LongPathWithinTheLimits", "a.mp4", 4060, true, Expect::Success, nullptr}),
    [](const testing::TestParamInfo<NameLimitCase>& info) { return std::string(info.param.name); });

// Whatever came before, the next conversion of the process starts clean: every
// bad input in turn on one model, each ending once, then a sound clip.
TEST(BadInputAftermathTest, OneModelStillConvertsASoundClipAfterEveryBadInput) {
    TempDir root("bad_input_aftermath");
    const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    int index = 0;
    for (const BadInputCase& c : badInputCases()) {
        if (c.obstacle != Obstacle::None) {
            continue;
        }
        const fs::path folder = root.path() / std::to_string(++index);
        fs::create_directories(folder);
        const fs::path input = folder / c.file;
        ASSERT_TRUE(c.writeInput(input)) << c.name;
        EXPECT_EQ(convert(*model, input, c.mode, c.isAddSphere).ends.size(), 1u) << "end callbacks of " << c.name;
    }
    const fs::path input = root.path() / "sound.mp4";
    ASSERT_TRUE(copyFile(makeClip("whole.mp4", testClip(1)), input));
    EXPECT_EQ(convert(*model, input, kSphere, true).ends, std::vector<bool>{true});
    EXPECT_FALSE(probeStreams((root.path() / "sound_Sphere_360.mp4").string()).empty());
}

}  // namespace

namespace {

// Waits for the child to stop or end; false when it does neither in time.
bool waitForChild(pid_t child, int& status, int options) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangTimeout;
    while (std::chrono::steady_clock::now() < giveUp) {
        const pid_t waited = waitpid(child, &status, options | WNOHANG);
        if (waited == child) {
            return true;
        }
        if (waited < 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// trip.a.mp4 and trip.b.mp4 both give trip_Sphere.mp4 and trip_Sphere_360.mp4.
// One process converts the first and holds still once its first picture is
// through; meanwhile this one converts the second into the same names.
TEST(TwoProcessesTest, TheSecondConversionIntoTheSameNamesStopsAndTouchesNothingOfTheFirst) {
    TempDir root("two_processes");
    const fs::path first = root.path() / "trip.a.mp4";
    const fs::path second = root.path() / "trip.b.mp4";
    ASSERT_TRUE(copyFile(makeClip("whole.mp4", testClip(1)), first));
    ASSERT_TRUE(copyFile(makeClip("whole.mp4", testClip(1)), second));
    const fs::path intermediate = root.path() / "trip_Sphere.mp4";
    const fs::path final = root.path() / "trip_Sphere_360.mp4";

    const pid_t child = fork();
    if (child == 0) {
        const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
        bool stopped = false;
        const Ended ended = convert(*model, first, kSphere, true, nullptr, [&stopped] {
            if (!stopped) {
                stopped = true;
                raise(SIGSTOP);
            }
        });
        _exit(ended.ends == std::vector<bool>{true} ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    if (!waitForChild(child, status, WUNTRACED) || !WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the first conversion never got to its first picture";
    }
    const std::string firstSoFar = readBytes(intermediate);
    ASSERT_FALSE(firstSoFar.empty()) << "the first conversion has written its header";

    const std::shared_ptr<TransFormatModel> model = TransFormatModel::initWithCfish(nullptr);
    const Ended secondEnded = convert(*model, second, kSphere, true);
    EXPECT_EQ(secondEnded.ends, std::vector<bool>{false});
    EXPECT_NE(secondEnded.logged.find("Another conversion is writing " + intermediate.string()), std::string::npos)
        << lastWords(secondEnded);
    EXPECT_TRUE(readBytes(intermediate) == firstSoFar) << "the first conversion's file was changed";
    EXPECT_FALSE(fs::exists(final));

    kill(child, SIGCONT);
    ASSERT_TRUE(waitForChild(child, status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first conversion succeeds";
    const test_support::CommandResult decoded = test_support::runCommand(
        std::string(FFMPEG_EXECUTABLE) + " -v error -i " + test_support::quoted(final.string()) + " -f null - 2>&1");
    EXPECT_TRUE(decoded.succeeded);
    EXPECT_EQ(decoded.output, "") << "the result decodes cleanly";
    EXPECT_EQ(test_support::referenceFrameCount(final.string()), test_support::referenceFrameCount(first.string()));
    std::set<std::string> names;
    for (const auto& entry : folderContents(root.path())) {
        names.insert(entry.first);
    }
    EXPECT_EQ(names, (std::set<std::string>{"trip.a.mp4", "trip.b.mp4", "trip_Sphere_360.mp4"}));
}

}  // namespace
