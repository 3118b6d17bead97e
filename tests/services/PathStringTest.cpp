/*
 * Table-driven check of the platform path helpers: last component, parent folder and extension
 * removal for a set of awkward paths, then splitting a string on a separator.
 */
#include "services/PathString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AppPathStringTest, PathOperationsFollowTheDesktopsRules) {
    struct Case {
        const char* path;
        const char* last;
        const char* folder;
        const char* withoutExtension;
    };
    // Worked rules: only the final extension goes (clip.part1.MOV becomes clip.part1), a trailing
    // slash is ignored, a leading dot is not an extension, a dot in a folder name is left alone, a
    // bare name has an empty folder and root maps to itself.
    const Case cases[] = {
        {"/Movies/clip.part1.MOV", "clip.part1.MOV", "/Movies", "/Movies/clip.part1"},
        {"/clip.mp4", "clip.mp4", "/", "/clip"},
        {"clip.mp4", "clip.mp4", "", "clip"},
        {"/a/b/", "b", "/a", "/a/b"},
        {"/a/.hidden", ".hidden", "/a", "/a/.hidden"},
        {"/a.d/file", "file", "/a.d", "/a.d/file"},
        {"/", "/", "/", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(platform::stringByDeletingLastPathComponent(c.path), c.folder) << c.path;
        EXPECT_EQ(platform::stringByDeletingPathExtension(c.path), c.withoutExtension) << c.path;
    }
    using Pieces = std::vector<std::string>;
    // The separator is dropped, a string without it stays one piece, and each occurrence splits
    // again.
    EXPECT_EQ(platform::componentsSeparatedByString("file:///tmp/a.mp4", "://"), (Pieces{"file", "/tmp/a.mp4"}));
    EXPECT_EQ(platform::componentsSeparatedByString("/tmp/a.mp4", "://"), (Pieces{"/tmp/a.mp4"}));
    EXPECT_EQ(platform::componentsSeparatedByString("a://b://c", "://"), (Pieces{"a", "b", "c"}));
}

}  // namespace
