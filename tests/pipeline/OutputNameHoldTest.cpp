#include "pipeline/OutputNameHold.h"

#include <gtest/gtest.h>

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

TEST(OutputNameHoldTest, ANameThatCannotBeOpenedHoldsNothing) {
    TempDir folder("hold_unopenable");
    OutputNameHold hold;
    EXPECT_EQ(hold.acquire((folder.path() / "missing folder" / "clip_Sphere.mp4").string()), Outcome::Unlocked);
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
