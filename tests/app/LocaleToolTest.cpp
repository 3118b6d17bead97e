/*
 * Tests LocaleTool against ICU's default locale, which CurrentLocale swaps in for a test's scope
 * and restores afterwards. A newly made tool names the current locale in that locale's own
 * language and writes the name to stderr once. sharedInstance gives back one object, made only
 * once even when eight threads ask for it together, and different from a tool constructed
 * directly. linesHolding counts occurrences in captured stderr to tell how many times a name was
 * written.
 */
#include "app/LocaleTool.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <thread>
#include <vector>

namespace {

// Makes `identifier` the process's current locale for the test's duration.
class CurrentLocale {
public:
    // saved_ is initialised before the constructor body runs, so the old default is captured
    // before set() replaces it.
    explicit CurrentLocale(const char* identifier) : saved_(icu::Locale::getDefault()) { set(icu::Locale(identifier)); }
    ~CurrentLocale() { set(saved_); }

private:
    static void set(const icu::Locale& locale) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale, status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    icu::Locale saved_;
};

int linesHolding(const std::string& log, const std::string& text) {
    int count = 0;
    // The search restarts one character past each match, so every occurrence counts, even two on
    // one line.
    for (std::string::size_type at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

TEST(LocaleToolTest, NamesTheCurrentLocaleInItsOwnLanguageAndLogsIt) {
    struct Case {
        const char* identifier;
        const char* name;
    };
    const Case cases[] = {
        {"en_US", "English (United States)"},
        {"de_DE", "Deutsch (Deutschland)"},
        {"zh_CN", "中文（中国）"},
    };
    for (const Case& c : cases) {
        CurrentLocale current(c.identifier);
        testing::internal::CaptureStderr();
        LocaleTool tool;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(tool.currentLocale(), std::optional<std::string>(c.name)) << c.identifier;
        // Appending a newline requires the name to end a line of the log, and exactly one such
        // line is expected.
        EXPECT_EQ(linesHolding(log, std::string(c.name) + "\n"), 1) << c.identifier << " logged: " << log;
    }
}

TEST(LocaleToolTest, SharedInstanceIsMadeOnceAcrossThreadsAndIsNotADirectOne) {
    CurrentLocale current("en_US");
    testing::internal::CaptureStderr();
    std::vector<std::shared_ptr<LocaleTool>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        // Each thread writes only its own slot, and all eight may call sharedInstance at the same
        // moment.
        threads.emplace_back([&slot] { slot = LocaleTool::sharedInstance(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::shared_ptr<LocaleTool> again = LocaleTool::sharedInstance();
    const std::string log = testing::internal::GetCapturedStderr();

    for (const auto& tool : seen) {
        EXPECT_EQ(tool, again);
    }
    // A single log line, after eight threads and one more call, means the shared tool was
    // constructed once.
    EXPECT_EQ(linesHolding(log, "English (United States)"), 1) << log;

    testing::internal::CaptureStderr();
    LocaleTool direct;
    EXPECT_EQ(linesHolding(testing::internal::GetCapturedStderr(), "English (United States)"), 1);
    EXPECT_NE(&direct, again.get());

    // The change shows through a fresh sharedInstance() call, which proves it is the same object.
    // The name is put back afterwards because the shared tool outlives this test.
    again->setCurrentLocale(std::nullopt);
    EXPECT_FALSE(LocaleTool::sharedInstance()->currentLocale().has_value());
    again->setCurrentLocale(std::string("English (United States)"));
}

}  // namespace
