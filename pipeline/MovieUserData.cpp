#include "pipeline/MovieUserData.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

#include "services/Log.h"

namespace {

// Whether `text` is a point in ISO 6709 (Annex H) as cameras write it:
// latitude, longitude, an altitude maybe, a CRS maybe, "/" maybe.
bool isIso6709Point(const char* text) {
    int numbers = 0;
    while ((*text == '+' || *text == '-') && numbers < 3) {
        const char* digits = ++text;
        while (std::isdigit(static_cast<unsigned char>(*text)) != 0 || *text == '.') {
            ++text;
        }
        if (text == digits) {
            return false;
        }
        ++numbers;
    }
    if (std::strncmp(text, "CRS", 3) == 0) {
        text = std::strchr(text, '/');
    }
    return numbers >= 2 && text != nullptr && (*text == '\0' || std::strcmp(text, "/") == 0);
}

bool anyText(const char*) { return true; }

// The tags that become items, with the items' types.
struct ItemTag {
    const char* key;
    const char* type;
    bool (*takes)(const char* text);
};
// The iTunes list's tags that QuickTime user data has a string item for too,
// as FFmpeg's MOV mode writes them: beside the camera's items they can all be
// items, which GStreamer reads only where udta holds no meta box. The date
// stays the list's: GStreamer takes mvhd's time over a ©day in udta.
// ("\xA9" "ART": a hex escape would take the A in.)
constexpr ItemTag kItemsInPlaceOfTheList[] = {
    {"title", "\xA9nam", anyText},
    {"artist", "\xA9" "ART", anyText},
    {"album", "\xA9" "alb", anyText},
    {"comment", "\xA9" "cmt", anyText},
    {"genre", "\xA9" "gen", anyText},
    {"copyright", "\xA9" "cpy", anyText},
    {"keywords", "\xA9" "key", anyText},
};
// A place in other words than ISO 6709 is no ©xyz; it stays the muxer's.
constexpr ItemTag kAlwaysItems[] = {
    {"make", "\xA9mak", anyText}, {"model", "\xA9mod", anyText}, {"location", "\xA9xyz", isIso6709Point}};
// The muxer's name, which its meta box held: FFmpeg's MOV mode writes it here.
constexpr const char* kSoftwareType = "\xA9swr";

// The creation time needs no iTunes list either: mvhd holds it.
constexpr const char* kCreationTime = "creation_time";

constexpr std::size_t kMaxItemText = 0xFFFF;  // its length is a 16-bit field
constexpr const char* kUndetermined = "und";

// The metadata step reads moov into memory within the same bound.
constexpr std::uint64_t kMaxMoovSize = std::uint64_t{128} << 20;
constexpr std::uint64_t kMaxTopLevelBoxes = 100000;

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::uint64_t readBigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int k = 0; k < count; ++k) {
        value = (value << 8) | bytes[k];
    }
    return value;
}

// A box of `type` holding `body`; a 64-bit size only where 32 bits cannot hold it.
std::string box(std::string_view type, std::string_view body) {
    std::string out;
    const std::uint64_t size = body.size() + 8;
    if (size > 0xFFFFFFFFu) {
        appendBigEndian(out, 1, 4);
        out.append(type);
        appendBigEndian(out, size + 8, 8);
    } else {
        appendBigEndian(out, size, 4);
        out.append(type);
    }
    out.append(body);
    return out;
}

// ISO 639-2/T packed into 15 bits, five bits a letter, as ISO BMFF and
// QuickTime store it; any such code says that the text is UTF-8.
std::uint16_t packedLanguage(const char* code) {
    return static_cast<std::uint16_t>(((code[0] - 0x60) << 10) | ((code[1] - 0x60) << 5) | (code[2] - 0x60));
}

// The language of the demuxer's copy of `tag` in `tags`, "und" without one.
std::string languageOf(const AVDictionary* tags, const AVDictionaryEntry& tag) {
    const std::string prefix = std::string(tag.key) + "-";
    const AVDictionaryEntry* copy = nullptr;
    while ((copy = av_dict_get(tags, prefix.c_str(), copy, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const char* code = copy->key + prefix.size();
        if (isLanguageCode(code) && std::strcmp(copy->value, tag.value) == 0) {
            return code;
        }
    }
    return kUndetermined;
}

std::string item(const char* type, const std::string& text, const std::string& language) {
    std::string body;
    appendBigEndian(body, text.size(), 2);
    appendBigEndian(body, packedLanguage(language.c_str()), 2);
    body += text;
    return box(type, body);
}

// Takes the tag out of `tags`: its item, none when the tag is not there or
// too long for one. A tag that is no such item stays.
std::optional<std::string> takeItem(AVDictionary** tags, const AVDictionary* inputTags, const ItemTag& itemTag) {
    const AVDictionaryEntry* tag = av_dict_get(*tags, itemTag.key, nullptr, 0);
    if (tag == nullptr || !itemTag.takes(tag->value)) {
        return std::nullopt;
    }
    std::optional<std::string> made;
    if (std::strlen(tag->value) > kMaxItemText) {
        platform::logLine("The tag %s is too long for a QuickTime user-data item; it is left out.", tag->key);
    } else {
        made = item(itemTag.type, tag->value, languageOf(inputTags, *tag));
    }
    av_dict_set(tags, itemTag.key, nullptr, 0);
    return made;
}

bool needsNoItunesList(const AVDictionary* tags) {
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const char* key = tag->key;
        if (av_strcasecmp(key, kCreationTime) != 0 &&
            std::none_of(std::begin(kItemsInPlaceOfTheList), std::end(kItemsInPlaceOfTheList),
                         [key](const ItemTag& itemTag) { return av_strcasecmp(key, itemTag.key) == 0; })) {
            return false;
        }
    }
    return true;
}

struct BoxHeader {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t headerSize = 0;
    std::string type;
};

// The box whose header is at `offset`, `available` bytes of it (up to 16) in
// `bytes`, inside a parent that ends at `end`; none when it is cut short or
// runs past the parent. A size of 0, "up to the end", is a file's last box.
std::optional<BoxHeader> headerAt(const unsigned char* bytes, std::size_t available, std::uint64_t offset,
                                  std::uint64_t end, bool topLevel) {
    if (available < 8 || end - offset < 8) {
        return std::nullopt;
    }
    BoxHeader header;
    header.offset = offset;
    header.size = readBigEndian(bytes, 4);
    header.headerSize = 8;
    header.type.assign(reinterpret_cast<const char*>(bytes) + 4, 4);
    if (header.size == 1) {
        if (available < 16) {
            return std::nullopt;
        }
        header.size = readBigEndian(bytes + 8, 8);
        header.headerSize = 16;
    } else if (header.size == 0 && topLevel) {
        header.size = end - offset;
    }
    if (header.size < header.headerSize || header.size > end - offset) {
        return std::nullopt;
    }
    return header;
}

// The boxes that fill `bytes` exactly; none when they do not.
std::optional<std::vector<BoxHeader>> childrenOf(std::string_view bytes) {
    std::vector<BoxHeader> children;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += children.back().size) {
        const std::size_t available = std::min<std::size_t>(16, bytes.size() - offset);
        std::optional<BoxHeader> child = headerAt(data + offset, available, offset, bytes.size(), false);
        if (!child) {
            return std::nullopt;
        }
        children.push_back(*child);
    }
    return children;
}

std::string_view bodyOf(std::string_view bytes, const BoxHeader& header) {
    return bytes.substr(header.offset + header.headerSize, header.size - header.headerSize);
}

std::string_view typeOf(const std::string& itemBox) { return std::string_view(itemBox).substr(4, 4); }

// Why a file was refused: its log line's end and the code the conversion ends with.
struct Refusal {
    const char* reason;
    int code;
};

class File {
public:
    // Never through a link: the file is the conversion's own.
    explicit File(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)) {}
    ~File() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int descriptor() const { return descriptor_; }
    // Closes it, with the close's own result: 0 or an errno.
    int close() {
        const int closed = ::close(std::exchange(descriptor_, -1));
        return closed == 0 ? 0 : errno;
    }

private:
    int descriptor_;
};

// Reads up to `count` bytes at `offset`; how many, or -1 with errno set.
ssize_t readAt(int descriptor, void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, static_cast<char*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool writeAt(int descriptor, std::string_view bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            errno = put == 0 ? EIO : errno;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The file's one moov box, which must be its last.
std::optional<BoxHeader> lastMoov(int descriptor, std::uint64_t fileSize, Refusal& refusal) {
    BoxHeader moov;
    std::uint64_t count = 0;
    for (std::uint64_t offset = 0; offset < fileSize;) {
        unsigned char bytes[16];
        const ssize_t got = readAt(descriptor, bytes, sizeof bytes, offset);
        if (got < 0) {
            refusal = {"it cannot be read", AVERROR(errno)};
            return std::nullopt;
        }
        const std::optional<BoxHeader> header =
            headerAt(bytes, static_cast<std::size_t>(got), offset, fileSize, true);
        if (!header || ++count > kMaxTopLevelBoxes) {
            refusal = {"its boxes are damaged", AVERROR_INVALIDDATA};
            return std::nullopt;
        }
        if (header->type == "moov") {
            if (!moov.type.empty()) {
                refusal = {"it has more than one moov box", AVERROR_INVALIDDATA};
                return std::nullopt;
            }
            moov = *header;
        }
        offset += header->size;
    }
    if (moov.type.empty()) {
        refusal = {"it has no moov box", AVERROR_INVALIDDATA};
        return std::nullopt;
    }
    if (moov.offset + moov.size != fileSize) {
        refusal = {"its moov box is not its last box", AVERROR_PATCHWELCOME};
        return std::nullopt;
    }
    if (moov.size > kMaxMoovSize) {
        refusal = {"its moov box is larger than 128 MiB", AVERROR_PATCHWELCOME};
        return std::nullopt;
    }
    return moov;
}

// udta's children, less the muxer's meta where it goes and the items replaced, then the items.
std::optional<std::string> rewrittenUserData(std::string_view udtaBody, const MovieUserData& data) {
    const std::optional<std::vector<BoxHeader>> children = childrenOf(udtaBody);
    if (!children) {
        return std::nullopt;
    }
    std::string body;
    for (const BoxHeader& child : *children) {
        const auto sameType = [&child](const std::string& itemBox) { return typeOf(itemBox) == child.type; };
        const bool replaced = (data.replacesMeta && child.type == "meta") ||
                              std::any_of(data.items.begin(), data.items.end(), sameType);
        if (!replaced) {
            body.append(udtaBody.substr(child.offset, child.size));
        }
    }
    for (const std::string& itemBox : data.items) {
        body += itemBox;
    }
    return box("udta", body);
}

// moov with its first udta rewritten, or with one added at its end.
std::optional<std::string> rewrittenMoov(std::string_view moovBody, const MovieUserData& data) {
    const std::optional<std::vector<BoxHeader>> children = childrenOf(moovBody);
    if (!children) {
        return std::nullopt;
    }
    std::string body;
    bool userDataSeen = false;
    for (const BoxHeader& child : *children) {
        if (child.type == "udta" && !userDataSeen) {
            userDataSeen = true;
            const std::optional<std::string> userData = rewrittenUserData(bodyOf(moovBody, child), data);
            if (!userData) {
                return std::nullopt;
            }
            body += *userData;
        } else {
            body.append(moovBody.substr(child.offset, child.size));
        }
    }
    if (!userDataSeen) {
        body += *rewrittenUserData({}, data);
    }
    return box("moov", body);
}

int refuse(const std::string& path, const char* reason, int code) {
    platform::logLine("The QuickTime user data cannot be added to %s: %s.", path.c_str(), reason);
    return code;
}

}  // namespace

bool isLanguageCode(const char* text) {
    return std::strlen(text) == 3 && std::all_of(text, text + 3, [](char c) { return c >= 'a' && c <= 'z'; });
}

MovieUserData takeMovieUserData(AVDictionary** tags, const AVDictionary* inputTags, bool hasCover) {
    MovieUserData data;
    for (const ItemTag& itemTag : kAlwaysItems) {
        if (std::optional<std::string> made = takeItem(tags, inputTags, itemTag)) {
            data.items.push_back(std::move(*made));
        }
    }
    if (data.empty() || hasCover || !needsNoItunesList(*tags)) {
        return data;
    }
    std::vector<std::string> listItems;
    for (const ItemTag& itemTag : kItemsInPlaceOfTheList) {
        if (std::optional<std::string> made = takeItem(tags, inputTags, itemTag)) {
            listItems.push_back(std::move(*made));
        }
    }
    data.items.insert(data.items.begin(), listItems.begin(), listItems.end());
    data.items.push_back(item(kSoftwareType, LIBAVFORMAT_IDENT, kUndetermined));
    data.replacesMeta = true;
    return data;
}

int writeMovieUserData(int descriptor, const std::string& path, const MovieUserData& data, bool& changed) {
    changed = false;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        return refuse(path, std::strerror(error), AVERROR(error));
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(path, "it is not a regular file", AVERROR(EINVAL));
    }
    Refusal refusal{"", 0};
    const std::optional<BoxHeader> moov = lastMoov(descriptor, static_cast<std::uint64_t>(status.st_size), refusal);
    if (!moov) {
        return refuse(path, refusal.reason, refusal.code);
    }
    std::string moovBytes(moov->size, '\0');
    const ssize_t got = readAt(descriptor, moovBytes.data(), moovBytes.size(), moov->offset);
    if (got != static_cast<ssize_t>(moovBytes.size())) {
        return refuse(path, "its moov box cannot be read", got < 0 ? AVERROR(errno) : AVERROR_INVALIDDATA);
    }
    BoxHeader inMemory = *moov;
    inMemory.offset = 0;
    const std::optional<std::string> rewritten = rewrittenMoov(bodyOf(moovBytes, inMemory), data);
    if (!rewritten) {
        return refuse(path, "its moov box is damaged", AVERROR_INVALIDDATA);
    }
    // moov is the last box, so nothing moves and no chunk offset changes.
    changed = true;
    const std::uint64_t end = moov->offset + rewritten->size();
    if (!writeAt(descriptor, *rewritten, moov->offset) ||
        (end < static_cast<std::uint64_t>(status.st_size) && ::ftruncate(descriptor, static_cast<off_t>(end)) != 0)) {
        const int error = errno;
        return refuse(path, std::strerror(error), AVERROR(error));
    }
    return 0;
}

int writeMovieUserData(const std::string& path, const MovieUserData& data) {
    File file(path);
    if (file.descriptor() < 0) {
        const int error = errno;
        return refuse(path, std::strerror(error), AVERROR(error));
    }
    bool changed = false;
    const int written = writeMovieUserData(file.descriptor(), path, data, changed);
    if (written < 0) {
        return written;
    }
    if (const int closed = file.close(); closed != 0) {
        return refuse(path, std::strerror(closed), AVERROR(closed));
    }
    return 0;
}
