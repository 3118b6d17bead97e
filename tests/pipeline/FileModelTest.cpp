/*
 * Checks FileModel, a record of optional strings for one video, in four ways. Its five output
 * paths are rebuilt on each read from FPATH and from NAME cut at its first dot, plus a fixed
 * suffix and ".mp4", and a null in either field makes them null. Ten plain fields keep what is
 * set, null included. initWithBasePath splits a full path into its folder and its last component
 * minus the last extension. Each test builds its own records, and `shown` formats values for
 * failure messages.
 */
#include "pipeline/FileModel.h"

#include <gtest/gtest.h>

namespace {

using OptionalString = FileModel::OptionalString;
using Getter = OptionalString (FileModel::*)() const;

// Quotes a present value and writes null for an absent one, so a failure message tells an empty
// string ("") apart from no value.
std::string shown(const OptionalString& text) { return text ? "\"" + *text + "\"" : "null"; }

// One row of the naming table: the getter is a pointer to member, so a single loop can check all
// five derived paths.
struct NamingCase {
    const char* label;
    OptionalString folder;
    OptionalString name;
    Getter getter;
    OptionalString expected;
};

// The rows pin the rule folder + "/" + text before the first dot + suffix: "clip.fisheye.mp4"
// keeps "clip", giving "/Movies/clip_Cylinder.mp4", and ".clip.mp4" keeps nothing, like the empty
// name. The folder is joined as it stands, so "/" gives "//clip_Sphere.mp4" and a trailing slash
// is doubled. The output ends in ".mp4" whatever the input's extension.
TEST(FileModelTest, DerivedPathsFollowFolderAndNameBeforeTheFirstDot) {
    const NamingCase cases[] = {
        {"several dots", "/Movies", "clip.fisheye.mp4", &FileModel::videoPathCylinder, "/Movies/clip_Cylinder.mp4"},
        {"no dot", "/Movies", "clip", &FileModel::videoPathSphere, "/Movies/clip_Sphere.mp4"},
        {"leading dot", "/Movies", ".clip.mp4", &FileModel::videoPathSphere360, "/Movies/_Sphere_360.mp4"},
        {"empty name", "/Movies", "", &FileModel::videoPathSphere360, "/Movies/_Sphere_360.mp4"},
        {"upper-case extension", "/Movies", "clip.MOV", &FileModel::videoPathCylinder360,
         "/Movies/clip_Cylinder_360.mp4"},
        {"dots in the folder", "/Movies/old.clips", "clip.mp4", &FileModel::videoPathCylinder,
         "/Movies/old.clips/clip_Cylinder.mp4"},
        {"root folder", "/", "clip.mp4", &FileModel::videoPathSphere, "//clip_Sphere.mp4"},
        {"empty folder", "", "clip.mp4", &FileModel::videoPathSphere, "/clip_Sphere.mp4"},
        {"trailing slash kept verbatim", "/Movies/", "clip.mp4", &FileModel::videoPath360, "/Movies//clip_360.mp4"},
        {"percent", "/Movies", "50%.mp4", &FileModel::videoPathSphere, "/Movies/50%_Sphere.mp4"},
        {"format directives", "/Movies/%s", "%@%n%d.mp4", &FileModel::videoPathCylinder360,
         "/Movies/%s/%@%n%d_Cylinder_360.mp4"},
        {"blanks", "/Users/a b", "my clip.mp4", &FileModel::videoPath360, "/Users/a b/my clip_360.mp4"},
        {"non-ASCII", "/影片", "鱼眼 vidéo.mp4", &FileModel::videoPathSphere360, "/影片/鱼眼 vidéo_Sphere_360.mp4"},
        {"null folder", std::nullopt, "clip.mp4", &FileModel::videoPathCylinder, std::nullopt},
        {"null name", "/Movies", std::nullopt, &FileModel::videoPathSphere, std::nullopt},
    };
    for (const NamingCase& c : cases) {
        FileModel record;
        record.setFPATH(c.folder);
        record.setNAME(c.name);
        EXPECT_EQ((record.*c.getter)(), c.expected)
            << c.label << ": FPATH " << shown(c.folder) << ", NAME " << shown(c.name) << " gave "
            << shown((record.*c.getter)());
    }
}

// The five suffixes side by side for one record; movPath is returned as set rather than derived.
// Clearing FPATH alone, with NAME still set, turns all five paths null.
TEST(FileModelTest, WorkedExampleGivesAllFivePathsAndNullFolderGivesNone) {
    FileModel record;
    record.setNAME("clip.fisheye.mp4");
    record.setFPATH("/Movies");
    record.setMovPath("/Movies/clip.fisheye.mp4");
    EXPECT_EQ(record.videoPath360(), "/Movies/clip_360.mp4");
    EXPECT_EQ(record.videoPathCylinder(), "/Movies/clip_Cylinder.mp4");
    EXPECT_EQ(record.videoPathSphere(), "/Movies/clip_Sphere.mp4");
    EXPECT_EQ(record.videoPathCylinder360(), "/Movies/clip_Cylinder_360.mp4");
    EXPECT_EQ(record.videoPathSphere360(), "/Movies/clip_Sphere_360.mp4");
    EXPECT_EQ(record.movPath(), "/Movies/clip.fisheye.mp4");

    record.setFPATH(std::nullopt);
    for (Getter getter : {&FileModel::videoPath360, &FileModel::videoPathCylinder, &FileModel::videoPathSphere,
                          &FileModel::videoPathCylinder360, &FileModel::videoPathSphere360}) {
        EXPECT_EQ((record.*getter)(), std::nullopt);
    }
}

// The derived setters are accepted but change nothing: each getter rebuilds its path from the
// current FPATH and NAME, so a later change of either shows on the next read.
TEST(FileModelTest, PathsAreBuiltOnEveryReadAndDerivedSettersChangeNothing) {
    FileModel record;
    record.setFPATH("/Movies");
    record.setNAME("clip.mp4");
    record.setVideoPathSphere(std::string("/elsewhere/other.mp4"));
    record.setVideoPathCylinder360(std::string("/elsewhere/other.mp4"));
    EXPECT_EQ(record.videoPathSphere(), "/Movies/clip_Sphere.mp4");
    EXPECT_EQ(record.videoPathCylinder360(), "/Movies/clip_Cylinder_360.mp4");

    record.setNAME("take2.mov");
    EXPECT_EQ(record.videoPathSphere(), "/Movies/take2_Sphere.mp4");
    record.setFPATH("/Volumes/Card");
    EXPECT_EQ(record.videoPathCylinder360(), "/Volumes/Card/take2_Cylinder_360.mp4");

    // "take2.b.mp4" and "take2.mov" both cut to "take2", so two inputs in one folder map to the
    // same output path.
    FileModel twin;
    twin.setFPATH("/Volumes/Card");
    twin.setNAME("take2.b.mp4");
    EXPECT_EQ(twin.videoPathCylinder360(), record.videoPathCylinder360())
        << "names that share the text before the first dot share their outputs";
}

// Each of the ten fields pairs its setter with a getter returning a reference to the stored
// optional; a field starts null, returns the text set, and setting null clears it again.
TEST(FileModelTest, PlainFieldsStartNullAndKeepWhatIsSet) {
    FileModel record;
    using Field = std::pair<void (FileModel::*)(OptionalString), const OptionalString& (FileModel::*)() const>;
    const std::pair<const char*, Field> fields[] = {
        {"ATTR", {&FileModel::setATTR, &FileModel::ATTR}},
        {"FPATH", {&FileModel::setFPATH, &FileModel::FPATH}},
        {"NAME", {&FileModel::setNAME, &FileModel::NAME}},
        {"SIZE", {&FileModel::setSIZE, &FileModel::SIZE}},
        {"TIME", {&FileModel::setTIME, &FileModel::TIME}},
        {"TIMECODE", {&FileModel::setTIMECODE, &FileModel::TIMECODE}},
        {"bigImagePath", {&FileModel::setBigImagePath, &FileModel::bigImagePath}},
        {"smallImagePath", {&FileModel::setSmallImagePath, &FileModel::smallImagePath}},
        {"movPath", {&FileModel::setMovPath, &FileModel::movPath}},
        {"movHttpPath", {&FileModel::setMovHttpPath, &FileModel::movHttpPath}},
    };
    for (const auto& [label, field] : fields) {
        EXPECT_EQ((record.*field.second)(), std::nullopt) << label;
        (record.*field.first)(std::string(label) + " value");
        EXPECT_EQ((record.*field.second)(), std::string(label) + " value") << label;
        (record.*field.first)(std::nullopt);
        EXPECT_EQ((record.*field.second)(), std::nullopt) << label;
    }
}

struct FactoryCase {
    OptionalString path;
    OptionalString name;
    OptionalString folder;
};

// Unlike the derived paths, the factory strips only the last extension: "clip.fisheye.mp4" gives
// NAME "clip.fisheye". The folder is the parent with doubled slashes collapsed, "/" for a
// top-level file and "" for a bare name; a trailing slash makes "Movies" the name. A null path
// still yields a record, and movPath stays null in every row.
TEST(FileModelTest, FactoryTakesNameWithoutExtensionAndFolder) {
    const FactoryCase cases[] = {
        {"/Movies/clip.fisheye.mp4", "clip.fisheye", "/Movies"},
        {"/Movies/clip", "clip", "/Movies"},
        {"/clip.mp4", "clip", "/"},
        {"clip.mp4", "clip", ""},
        {"/Movies//clip.mp4", "clip", "/Movies"},
        {"/Movies/", "Movies", "/"},
        {"/影片/50% 鱼眼.mov", "50% 鱼眼", "/影片"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const FactoryCase& c : cases) {
        const std::shared_ptr<FileModel> record = FileModel::initWithBasePath(c.path);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->NAME(), c.name) << "path " << shown(c.path) << " gave NAME " << shown(record->NAME());
        EXPECT_EQ(record->FPATH(), c.folder) << "path " << shown(c.path) << " gave FPATH " << shown(record->FPATH());
        EXPECT_EQ(record->movPath(), std::nullopt) << "path " << shown(c.path);
    }

    // The factory's NAME "clip.fisheye" and a hand-set "clip.fisheye.mp4" share the text before
    // the first dot, "clip", so both records derive the same outputs.
    const std::shared_ptr<FileModel> made = FileModel::initWithBasePath(std::string("/Movies/clip.fisheye.mp4"));
    FileModel filled;
    filled.setNAME("clip.fisheye.mp4");
    filled.setFPATH("/Movies");
    EXPECT_EQ(made->videoPathSphere360(), filled.videoPathSphere360());
    EXPECT_EQ(made->videoPathCylinder(), filled.videoPathCylinder());
}

}  // namespace
