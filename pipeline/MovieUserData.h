#pragma once

// QuickTime user-data items (QuickTime File Format, "User data atoms") that a
// conversion adds to moov/udta of its MP4 once FFmpeg's muxer has closed it.
// FFmpeg 5.1's MP4 muxer writes a camera's make and model only as metadata
// keys, which mediainfo and GStreamer do not read as such, and the place only
// as a 3GPP loci box, which mediainfo does not read and which rounds the
// place; it writes these items in MOV mode alone. mediainfo, GStreamer and
// exiftool read them in a file of brand isom too.

#include <string>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

struct MovieUserData {
    // Each item a whole box: size, type, then a QuickTime string (16-bit
    // length, 16-bit language code, UTF-8 text).
    std::vector<std::string> items;
    // The muxer's meta box goes: the items hold what it held (the title, the
    // muxer's name). GStreamer reads the items only where udta holds no meta.
    bool replacesMeta = false;

    bool empty() const { return items.empty(); }
};

// Whether `text` is a three-letter ISO 639-2 code, as the demuxer appends to
// a tag's language copy ("make-eng").
bool isLanguageCode(const char* text);

// Takes out of `tags`, the output's, those that become items: the make, the
// model and the place; beside them the title, artist, album, comment, genre,
// copyright and keywords too, when nothing else needs the muxer's
// iTunes list (no other tag but the creation time, which mvhd holds, and no
// cover picture, whose only box that list is). Each item's language is that
// of the demuxer's copy of the tag in `inputTags`, "und" without one.
MovieUserData takeMovieUserData(AVDictionary** tags, const AVDictionary* inputTags, bool hasCover);

// Adds `data` to moov/udta of the MP4 open for reading and writing at
// `descriptor` (`path` in log lines), which must end with its one moov box:
// FFmpeg's muxer writes moov last unless asked for faststart. Items of the
// same types that udta held are replaced. 0, or a negative AVERROR code with
// a log line. `changed` tells whether the file was written to: one refused is
// left as it was, one whose write failed part of the way is damaged.
int writeMovieUserData(int descriptor, const std::string& path, const MovieUserData& data, bool& changed);

// The same for the file at `path`, opened without following a link.
int writeMovieUserData(const std::string& path, const MovieUserData& data);
