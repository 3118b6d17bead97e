// The storyboard "Main" as the application builds its window from it.
#include <gtest/gtest.h>

#include <string>

#include "WindowTestSupport.h"

namespace {

TEST(AppStoryboardTest, EveryOutletOfTheWindowIsConnected) {
    testing::internal::CaptureStderr();
    app_test::DocumentWindow window;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "") << "the storyboard reports no missing control or action";
    ViewController& controller = window.controller();
    EXPECT_TRUE(controller.progressLabel() && controller.input() && controller.output());
    EXPECT_TRUE(controller.progress());
    EXPECT_TRUE(controller.cylinder() && controller.sphere() && controller.addButton());
}

}  // namespace
