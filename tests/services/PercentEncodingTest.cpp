/*
 * Checks that platform::stringByRemovingPercentEncoding decodes %XX escapes in either hex case and
 * leaves '+' alone, and that it returns nullopt for a malformed escape or when the decoded bytes
 * are not valid UTF-8.
 */
#include "services/PercentEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(AppPercentEncodingTest, DecodesEscapesOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // %25 becomes a literal percent and is not decoded a second time, and the empty input maps to
    // empty instead of nullopt.
    const Case cases[] = {
        {"/tmp/a%20b.mp4", std::string("/tmp/a b.mp4")},
        {"/tmp/50%25+more.mp4", std::string("/tmp/50%+more.mp4")},
        {"/tmp/%C3%84rger.mov", std::string("/tmp/Ärger.mov")},
        {"/tmp/%e9%b1%bc.mp4", std::string("/tmp/鱼.mp4")},
        {"a+b", std::string("a+b")},
        {"", std::string("")},
        {"/tmp/%FF.mp4", std::nullopt},      // not UTF-8
        {"/tmp/%C3.mp4", std::nullopt},      // cut UTF-8 sequence
        {"/tmp/%C0%AF.mp4", std::nullopt},   // overlong "/"
        {"/tmp/%ED%A0%80.mp4", std::nullopt},  // surrogate
        {"/tmp/%2.mp4", std::nullopt},       // malformed escape
        {"/tmp/%", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::stringByRemovingPercentEncoding(c.text), c.decoded) << c.text;
    }
}

}  // namespace
