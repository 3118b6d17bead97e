// The QuickTime user data of a conversion: which tags become items, in which
// language; and the items written into moov/udta of hand-made files, whose
// bytes say exactly what must come out, or the file refused as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/error.h>
}

#include "TestSupport.h"
#include "pipeline/MovieUserData.h"

namespace {

using pipeline_test::readFile;
using pipeline_test::TempDir;
using pipeline_test::writeFile;

std::string bigEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

std::string box(const std::string& type, const std::string& body) {
    return bigEndian(body.size() + 8, 4) + type + body;
}

// A QuickTime string item; "und" is 0x55C4 packed, "eng" 0x15C7, "fra" 0x1A41.
std::string item(const std::string& type, const std::string& text, std::uint16_t language = 0x55C4) {
    return box(type, bigEndian(text.size(), 2) + bigEndian(language, 2) + text);
}

const std::string kMake = "\xA9mak";
const std::string kTitle = "\xA9nam";
const std::string kPlace = "\xA9xyz";
const std::string kSoftware = "\xA9swr";

using TagList = std::vector<std::pair<const char*, std::string>>;

struct Tags {
    AVDictionary* dictionary = nullptr;
    // The tags of `list`; without the language copies ("make-fra") when asked,
    // as copyContainerTags leaves the output's.
    Tags(const TagList& list, bool withCopies) {
        for (const auto& [key, value] : list) {
            if (withCopies || std::string(key).find('-') == std::string::npos) {
                av_dict_set(&dictionary, key, value.c_str(), 0);
            }
        }
    }
    ~Tags() { av_dict_free(&dictionary); }
    Tags(const Tags&) = delete;
    Tags& operator=(const Tags&) = delete;

    std::vector<std::string> keys() const {
        std::vector<std::string> found;
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(dictionary, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            found.emplace_back(tag->key);
        }
        return found;
    }
};

struct TakeCase {
    const char* name;
    TagList input;  // the input's tags, language copies included
    bool hasCover;
    std::vector<std::string> items;
    bool replacesMeta;
    std::vector<std::string> left;  // the output's tags left to the muxer
    std::string logged;             // a log line, or empty for none
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class TakeMovieUserDataTest : public testing::TestWithParam<TakeCase> {};

TEST_P(TakeMovieUserDataTest, TakesTheItemsAndLeavesTheRest) {
    const TakeCase& c = GetParam();
    const Tags input(c.input, true);
    Tags output(c.input, false);
    testing::internal::CaptureStderr();
    const MovieUserData data = takeMovieUserData(&output.dictionary, input.dictionary, c.hasCover);
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_EQ(data.items, c.items);
    EXPECT_EQ(data.replacesMeta, c.replacesMeta);
    EXPECT_EQ(output.keys(), c.left);
    if (c.logged.empty()) {
        EXPECT_EQ(logged, "");
    } else {
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
}

const std::string kLavf = LIBAVFORMAT_IDENT;

INSTANTIATE_TEST_SUITE_P(
    Tags, TakeMovieUserDataTest,
    testing::Values(
        // The camera's tags alone: the title joins them and the muxer's meta, which then
        // holds only its name, gives way to ©swr.
        TakeCase{"CameraTagsAlone",
                 {{"title", "Tower"}, {"make", "Canon"}, {"location", "+48.8584+002.2945/"},
                  {"creation_time", "2023-06-14T09:26:53.000000Z"}},
                 false,
                 {item(kTitle, "Tower"), item(kMake, "Canon"), item(kPlace, "+48.8584+002.2945/"),
                  item(kSoftware, kLavf)},
                 true,
                 {"creation_time"},
                 ""},
        // A language copy gives the item its language; a copy of another value is no copy.
        TakeCase{"LanguageOfTheCopy",
                 {{"make", "Canon"}, {"make-fra", "Canon"}, {"location", "+1+2/"}, {"location-eng", "+3+4/"},
                  {"album_artist", "Ferry"}},
                 false,
                 {item(kMake, "Canon", 0x1A41), item(kPlace, "+1+2/")},
                 false,
                 {"album_artist"},
                 ""},
        // Every tag of the list that has an item too becomes one, in the list's order.
        TakeCase{"BesideOtherTagsWithItems",
                 {{"comment", "Ferry"}, {"title", "Tower"}, {"model", "R5"}, {"artist", "Ann"}},
                 false,
                 {item(kTitle, "Tower"), item("\xA9" "ART", "Ann"), item("\xA9" "cmt", "Ferry"), item("\xA9mod", "R5"),
                  item(kSoftware, kLavf)},
                 true,
                 {},
                 ""},
        // The iTunes list stays for a tag that it alone carries here, and for a cover: the title stays in it.
        TakeCase{"BesideTheDate", {{"title", "Tower"}, {"model", "R5"}, {"date", "2023"}}, false,
                 {item("\xA9mod", "R5")}, false, {"title", "date"}, ""},
        TakeCase{"BesideATagOfTheListAlone", {{"title", "Tower"}, {"model", "R5"}, {"album_artist", "Ann"}}, false,
                 {item("\xA9mod", "R5")}, false, {"title", "album_artist"}, ""},
        TakeCase{"BesideACover", {{"title", "Tower"}, {"model", "R5"}}, true, {item("\xA9mod", "R5")}, false,
                 {"title"}, ""},
        // Matroska's tags are upper case.
        TakeCase{"UpperCaseKeys", {{"MAKE", "Canon"}, {"TITLE", "Tower"}}, false,
                 {item(kTitle, "Tower"), item(kMake, "Canon"), item(kSoftware, kLavf)}, true, {}, ""},
        // A place in ISO 6709, with an altitude or a CRS, is ©xyz; one in other words stays the muxer's.
        TakeCase{"PlacesInIso6709", {{"location", "+27.9881+086.9250+8848.86CRSWGS_84/"}}, false,
                 {item(kPlace, "+27.9881+086.9250+8848.86CRSWGS_84/"), item(kSoftware, kLavf)}, true, {}, ""},
        TakeCase{"PlaceInWords", {{"location", "Paris"}, {"make", "Canon"}}, false,
                 {item(kMake, "Canon")}, false, {"location"}, ""},
        // No item: the muxer keeps everything, its meta too.
        TakeCase{"NoCameraTags", {{"title", "Tower"}}, false, {}, false, {"title"}, ""},
        TakeCase{"TooLongForAnItem", {{"make", std::string(65536, 'm')}, {"comment", "x"}}, false, {}, false,
                 {"comment"}, "The tag make is too long for a QuickTime user-data item; it is left out."}),
    [](const testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// ftyp, free and mdat as FFmpeg's muxer writes them before moov.
const std::string kHead = box("ftyp", "isom" + bigEndian(512, 4) + "isomiso2") + box("free", "") +
                          box("mdat", std::string(24, '\x5A'));
const std::string kMvhd = box("mvhd", std::string(100, '\0'));
const std::string kMeta = box("meta", std::string(4, '\0') + box("hdlr", std::string(25, '\0')) +
                                          box("ilst", box("\xA9too", box("data", std::string(21, 'L')))));
const std::string kChapters = box("chpl", std::string(9, '\0'));

MovieUserData userData(std::vector<std::string> items, bool replacesMeta) {
    MovieUserData data;
    data.items = std::move(items);
    data.replacesMeta = replacesMeta;
    return data;
}

struct WriteCase {
    const char* name;
    std::string file;
    MovieUserData data;
    std::string written;  // the whole file after: the file as it was where refused
    int code;
    std::string logged;  // the end of the refusal's log line, or empty
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteMovieUserDataTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteMovieUserDataTest, AddsTheItemsToTheLastMoovOrLeavesTheFileAsItWas) {
    const WriteCase& c = GetParam();
    TempDir folder("movie_user_data");
    const std::string path = folder.file("clip_Sphere.mp4");
    ASSERT_TRUE(writeFile(path, c.file));
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeMovieUserData(path, c.data), c.code);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), c.written);
    if (c.logged.empty()) {
        EXPECT_EQ(logged, "");
    } else {
        const std::string line = "The QuickTime user data cannot be added to " + path + ": " + c.logged;
        EXPECT_NE(logged.find(line), std::string::npos) << logged;
    }
}

const std::string kMakeItem = item(kMake, "Canon");
const std::string kTitleItem = item(kTitle, "Tower");
const MovieUserData kMakeBesideTheMeta = userData({kMakeItem}, false);
const std::string kMoov = box("moov", kMvhd + box("udta", kMeta));

WriteCase refusal(const char* name, const std::string& file, int code, const std::string& logged) {
    return WriteCase{name, file, userData({kMakeItem}, true), file, code, logged};
}

INSTANTIATE_TEST_SUITE_P(
    Files, WriteMovieUserDataTest,
    testing::Values(
        WriteCase{"BesideTheMeta", kHead + box("moov", kMvhd + box("udta", kMeta + kChapters)), kMakeBesideTheMeta,
                  kHead + box("moov", kMvhd + box("udta", kMeta + kChapters + kMakeItem)), 0, ""},
        // The meta box is larger than the items: the file ends sooner.
        WriteCase{"InPlaceOfTheMeta", kHead + box("moov", kMvhd + box("udta", kMeta + kChapters)),
                  userData({kMakeItem}, true), kHead + box("moov", kMvhd + box("udta", kChapters + kMakeItem)), 0,
                  ""},
        WriteCase{"IntoANewUdta", kHead + box("moov", kMvhd), userData({kTitleItem, kMakeItem}, false),
                  kHead + box("moov", kMvhd + box("udta", kTitleItem + kMakeItem)), 0, ""},
        // A file given its items twice holds each once.
        WriteCase{"ReplacingItemsOfTheSameType", kHead + box("moov", kMvhd + box("udta", item(kMake, "Old") + kMeta)),
                  kMakeBesideTheMeta, kHead + box("moov", kMvhd + box("udta", kMeta + kMakeItem)), 0, ""},
        // moov "up to the end" (size 0), and one with a 64-bit size.
        WriteCase{"MoovUpToTheEnd", kHead + bigEndian(0, 4) + "moov" + kMvhd, kMakeBesideTheMeta,
                  kHead + box("moov", kMvhd + box("udta", kMakeItem)), 0, ""},
        WriteCase{"MoovOf64BitSize", kHead + bigEndian(1, 4) + "moov" + bigEndian(16 + kMvhd.size(), 8) + kMvhd,
                  kMakeBesideTheMeta, kHead + box("moov", kMvhd + box("udta", kMakeItem)), 0, ""},
        // Written for faststart, moov first: growing it would move every sample.
        refusal("MoovFirst", box("ftyp", "isom") + kMoov + box("mdat", std::string(24, 'Z')), AVERROR_PATCHWELCOME,
                "its moov box is not its last box."),
        refusal("TwoMoovs", kHead + kMoov + kMoov, AVERROR_INVALIDDATA, "it has more than one moov box."),
        refusal("NoMoov", kHead, AVERROR_INVALIDDATA, "it has no moov box."),
        refusal("CutShort", kHead + kMoov.substr(0, kMoov.size() - 3), AVERROR_INVALIDDATA,
                "its boxes are damaged."),
        refusal("ChildPastItsParent", kHead + box("moov", kMvhd + bigEndian(64, 4) + "udta"), AVERROR_INVALIDDATA,
                "its moov box is damaged."),
        refusal("ItemsPastTheirUdta", kHead + box("moov", box("udta", bigEndian(40, 4) + "\xA9nam")),
                AVERROR_INVALIDDATA, "its moov box is damaged.")),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(MovieUserDataMissingFileTest, GivesItsErrorWithALogLine) {
    TempDir folder("movie_user_data_missing");
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeMovieUserData(folder.file("gone.mp4"), userData({kMakeItem}, false)), AVERROR(ENOENT));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such file or directory"), std::string::npos);
}

}  // namespace
