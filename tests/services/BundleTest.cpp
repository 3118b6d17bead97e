/*
 * Checks the process-wide platform::Bundle: its default resource folder is found from the running
 * executable's path, pathForResource returns a path only for entries that exist on disk, and
 * localizedStringForKey goes through a replaceable translator and falls back to the key itself.
 */
#include "services/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(BundleTest, ResourceFolderIsShareBesideTheExecutablesBinFolder) {
    // For an executable at /opt/app/bin/tests the expected folder is
    // /opt/app/share/fisheye-unwrap, since two parent_path calls strip the file name and bin.
    const fs::path expected =
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "share" / "fisheye-unwrap")
            .lexically_normal();
    EXPECT_EQ(platform::Bundle::mainBundle().resourcePath(), expected.string());
}

TEST(BundleTest, PathForResourceFindsExistingResourcesOnly) {
    platform::Bundle& bundle = platform::Bundle::mainBundle();
    // mainBundle is one shared instance, so the original path is saved here and restored at the
    // end so later tests still see the default.
    const std::string saved = bundle.resourcePath();
    const fs::path root = fs::temp_directory_path() / "bundle_test_resources";
    fs::create_directories(root / "Framework");
    // A folder and a file are both created so that lookups are checked for each kind, with and
    // without a type.
    std::ofstream(root / "Main.ui") << "<ui/>";
    bundle.setResourcePath(root.string());

    EXPECT_EQ(bundle.pathForResource("Framework"), (root / "Framework").string());
    // The type is joined to the name with a dot, so Main and ui resolve to Main.ui.
    EXPECT_EQ(bundle.pathForResource("Main", "ui"), (root / "Main.ui").string());
    EXPECT_FALSE(bundle.pathForResource("Missing").has_value());
    EXPECT_FALSE(bundle.pathForResource("").has_value());

    bundle.setResourcePath(saved);
    fs::remove_all(root);
}

TEST(BundleTest, LocalizedStringFallsBackToTheKey) {
    platform::Bundle& bundle = platform::Bundle::mainBundle();
    EXPECT_EQ(bundle.localizedStringForKey("Success"), "Success");
    bundle.setTranslator([](const std::string& key) -> std::optional<std::string> {
        if (key == "Success") return std::string("成功");
        return std::nullopt;
    });
    EXPECT_EQ(bundle.localizedStringForKey("Success"), "成功");
    EXPECT_EQ(bundle.localizedStringForKey("Fail"), "Fail");
    // Clearing the translator returns the shared bundle to echoing keys for any later test.
    bundle.setTranslator(nullptr);
}

}  // namespace
