#include "pipeline/OutputNameHold.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <unistd.h>

#include "Interposition.h"
#include "TestSupport.h"

namespace {

namespace fs = pipeline_test::fs;
using pipeline_test::readFile;
using pipeline_test::TempDir;
using pipeline_test::writeFile;
using Outcome = OutputNameHold::Outcome;

// Locks belong to open files, not processes: a second hold in this process
// stands for a second conversion in another.
TEST(OutputNameHoldTest, OneHolderAtATimeAndTheEmptyFileItMadeGoesWithIt) {
    TempDir folder("hold_missing");
    const fs::path path = folder.path() / "clip_Sphere.mp4";
    OutputNameHold first;
    OutputNameHold second;
    ASSERT_EQ(first.acquire(path), Outcome::Held);
    EXPECT_TRUE(fs::is_regular_file(path)) << "the name is taken by a file of its own";
    EXPECT_EQ(second.acquire(path), Outcome::Busy);
    EXPECT_FALSE(second.held());

    first.release();
    EXPECT_FALSE(fs::exists(path)) << "nothing was written into it";
    EXPECT_EQ(second.acquire(path), Outcome::Held) << "free again";
    ASSERT_TRUE(writeFile(path, "written"));
    second.release();
    EXPECT_EQ(readFile(path), "written") << "a file with content is a result";
}

TEST(OutputNameHoldTest, AnEarlierFileIsHeldAndKeptAsItWas) {
    TempDir folder("hold_existing");
    const fs::path path = folder.path() / "clip_Sphere.mp4";
    for (const char* earlier : {"", "an earlier result"}) {
        ASSERT_TRUE(writeFile(path, earlier));
        {
            OutputNameHold hold;
            ASSERT_EQ(hold.acquire(path), Outcome::Held);
            OutputNameHold other;
            EXPECT_EQ(other.acquire(path), Outcome::Busy);
        }
        EXPECT_EQ(readFile(path), earlier) << "the hold changes nothing of what was there";
        EXPECT_TRUE(fs::exists(path));
    }
}

// The first conversion removed its file, a second made a new one by that
// name: the first one's release leaves it alone.
TEST(OutputNameHoldTest, AReleaseNeverRemovesAFileThatANewerHolderMade) {
    TempDir folder("hold_newer");
    const fs::path path = folder.path() / "clip_Sphere.mp4";
    OutputNameHold first;
    ASSERT_EQ(first.acquire(path), Outcome::Held);
    fs::remove(path);
    OutputNameHold second;
    ASSERT_EQ(second.acquire(path), Outcome::Held);
    first.release();
    EXPECT_TRUE(fs::exists(path));
    OutputNameHold third;
    EXPECT_EQ(third.acquire(path), Outcome::Busy) << "the newer holder still holds it";
}

TEST(OutputNameHoldTest, ANameThatCannotBeOpenedHoldsNothingAndSaysWhy) {
    TempDir folder("hold_unopenable");
    OutputNameHold hold;
    EXPECT_EQ(hold.acquire((folder.path() / "missing folder" / "clip_Sphere.mp4").string()), Outcome::Failed);
    EXPECT_EQ(hold.error(), ENOENT);
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Whatever a link at the name leads to stays as it was: the link goes, and
// the name gets a file of its own.
TEST(OutputNameHoldTest, ALinkAtTheNameIsReplacedByAFileOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& name, const fs::path& other)> place;
    };
    const Case cases[] = {
        {"symbolic link to another file", [](const fs::path& name, const fs::path& other) {
             fs::create_symlink(other.filename(), name);
         }},
        {"hard link to another file", [](const fs::path& name, const fs::path& other) {
             fs::create_hard_link(other, name);
         }},
        {"dangling symbolic link", [](const fs::path& name, const fs::path&) {
             fs::create_symlink("missing.mp4", name);
         }},
        {"symbolic link to itself", [](const fs::path& name, const fs::path&) {
             fs::create_symlink(name.filename(), name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("hold_link");
        const fs::path path = folder.path() / "clip_Sphere.mp4";
        const fs::path other = folder.path() / "notes.txt";
        ASSERT_TRUE(writeFile(other, "the user's notes"));
        c.place(path, other);
        {
            OutputNameHold hold;
            ASSERT_EQ(hold.acquire(path), Outcome::Held);
            EXPECT_TRUE(hold.removedALink());
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_EQ(fs::hard_link_count(path), 1u);
            ASSERT_EQ(write(hold.descriptor(), "video", 5), 5);
        }
        EXPECT_EQ(readFile(other), "the user's notes");
        EXPECT_EQ(readFile(path), "video");
    }
}

// A link made to a held file must not take the name from its holder.
TEST(OutputNameHoldTest, AHardLinkToAHeldFileLeavesItToItsHolder) {
    TempDir folder("hold_linked_held");
    const fs::path held = folder.path() / "other_Sphere.mp4";
    const fs::path path = folder.path() / "clip_Sphere.mp4";
    OutputNameHold holder;
    ASSERT_EQ(holder.acquire(held), Outcome::Held);
    fs::create_hard_link(held, path);
    OutputNameHold second;
    EXPECT_EQ(second.acquire(path), Outcome::Busy);
    EXPECT_EQ(fs::hard_link_count(held), 2u) << "the link stays";
}

TEST(OutputNameHoldTest, RemoveFileRemovesOnlyTheHeldFile) {
    TempDir folder("hold_remove");
    const fs::path path = folder.path() / "clip_Sphere.mp4";
    OutputNameHold hold;
    ASSERT_EQ(hold.acquire(path), Outcome::Held);
    fs::remove(path);
    ASSERT_TRUE(writeFile(path, "someone else's"));
    EXPECT_FALSE(hold.removeFile());
    EXPECT_EQ(readFile(path), "someone else's");
}

// Before flock returns, the first holder's file leaves the name (removed, or
// moved away) and it lets go, and a third conversion makes a new file by that
// name: the second, which opened the first's file, must see that the name is
// no longer that file's.
std::function<void()> beforeNextFlock;

TEST(OutputNameHoldTest, AFileThatLeavesTheNameAsItIsLockedIsNotHeld) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> leave;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& path) { fs::remove(path); }},
        {"moved away", [](const fs::path& path) { fs::rename(path, path.string() + ".old"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("hold_race");
        const fs::path path = folder.path() / "clip_Sphere.mp4";
        OutputNameHold first;
        OutputNameHold second;
        OutputNameHold third;
        ASSERT_EQ(first.acquire(path), Outcome::Held);
        beforeNextFlock = [&] {
            c.leave(path);
            first.release();
            EXPECT_EQ(third.acquire(path), Outcome::Held);
        };
        EXPECT_EQ(second.acquire(path), Outcome::Busy) << "the third conversion holds the name";
        EXPECT_FALSE(beforeNextFlock) << "the race was not made";
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(third.held());
    }
}

}  // namespace

// Runs the armed hook once, before the real flock.
extern "C" int flock(int descriptor, int operation) {
    static const auto real = interposition::next<int (*)(int, int)>("flock");
    if (beforeNextFlock) {
        const std::function<void()> hook = std::move(beforeNextFlock);
        beforeNextFlock = nullptr;
        hook();
    }
    return real(descriptor, operation);
}
