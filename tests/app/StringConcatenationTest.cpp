#include "app/StringConcatenation.h"

#include <gtest/gtest.h>

namespace {

TEST(StringConcatenationTest, JoinsWithNothingBetween) {
    struct Case {
        std::vector<std::string> pieces;
        std::string joined;
    };
    const Case cases[] = {
        {{"Success", "!"}, "Success!"},
        {{"wait", "..."}, "wait..."},
        {{}, ""},
        {{"Fail"}, "Fail"},
        {{"", "a", "", "b c"}, "ab c"},
        {{"输入文件", ":"}, "输入文件:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringConcatenation(c.pieces), c.joined) << "pieces=" << c.pieces.size() << " -> " << c.joined;
        EXPECT_EQ(StringConcatenation(&c.pieces), c.joined) << "through the nullable form: " << c.joined;
    }
}

TEST(StringConcatenationTest, NoListGivesNoString) {
    EXPECT_FALSE(StringConcatenation(static_cast<const std::vector<std::string>*>(nullptr)).has_value());
}

}  // namespace
