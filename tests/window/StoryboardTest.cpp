/*
 * Checks that an unknown storyboard, or an unknown controller identifier in the Main storyboard,
 * makes the call throw a platform::Exception named NSInvalidArgumentException instead of building
 * a controller.
 */
#include "window/Storyboard.h"

#include <gtest/gtest.h>

#include "services/Exception.h"

namespace {

TEST(AppStoryboardTest, MissingStoryboardsAndIdentifiersRaise) {
    struct Case {
        const char* storyboard;
        const char* identifier;
    };
    const Case cases[] = {{"NoSuchStoryboard", "Document Window Controller"}, {"Main", "No Such Controller"}};
    for (const Case& c : cases) {
        try {
            platform::Storyboard::storyboardWithName(c.storyboard)->instantiateControllerWithIdentifier(c.identifier);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << c.storyboard << "/" << c.identifier << " was built";
        } catch (const platform::Exception& error) {
            EXPECT_EQ(error.name(), "NSInvalidArgumentException") << c.storyboard << "/" << c.identifier;
        }
    }
}

}  // namespace
