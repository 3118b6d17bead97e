// Start-up on a German desktop. Qt sets the process's locale from the
// environment when the application object is made; numbers written with
// printf-style formats must still use ".", while everything else follows the
// locale.
#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "WindowTestSupport.h"
#include "services/StringFormat.h"
#include "window/Application.h"

namespace {

constexpr const char* kGerman = "de_DE.UTF-8";

// Environment variables set for the life of the object, then restored.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// glibc's German locale compiled into `folder`, where LOCPATH finds it: the
// machine needs no generated locales of its own.
bool compileGermanLocale(const app_test::fs::path& folder) {
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder / kGerman).string() + "' >/dev/null 2>&1";
    std::system(command.c_str());
    return app_test::fs::exists(folder / kGerman / "LC_NUMERIC");
}

// What is wrong in a process that started under the German environment, one
// line per fault.
std::string faultsAfterGermanStartUp() {
    std::string faults;
    const auto expect = [&faults](bool holds, const std::string& what) {
        if (!holds) faults += what + "\n";
    };
    const std::string numericBefore = std::setlocale(LC_NUMERIC, nullptr);
    expect(numericBefore == kGerman, "Qt did not set the German locale at start-up: " + numericBefore);

    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    platform::Application application(argc, argv);

    const std::string percent = platform::stringWithFormat("%f%%", 1.008403);
    expect(percent == "1.008403%", "the percentage reads " + percent);
    char logged[64];
    std::snprintf(logged, sizeof logged, "duration = %f", 20.0);
    expect(std::string(logged) == "duration = 20.000000", std::string("the log line reads ") + logged);
    expect(std::strtod("2.5", nullptr) == 2.5, "numbers are read with another decimal sign");

    for (const int category : {LC_CTYPE, LC_MESSAGES, LC_TIME, LC_COLLATE}) {
        const std::string value = std::setlocale(category, nullptr);
        expect(value == kGerman, "locale category " + std::to_string(category) + " is " + value);
    }
    const QLocale system = QLocale::system();
    expect(system.name() == QStringLiteral("de_DE"), "Qt's system locale is " + system.name().toStdString());
    const QString qtNumber = QLocale().toString(1.5);
    expect(qtNumber == QStringLiteral("1,5"), "Qt shows 1.5 as " + qtNumber.toStdString());

    app_test::DocumentWindow window;
    window.controller().transFormatProgress(1.008403);
    const std::string shown = window.controller().progressLabel().displayedText();
    expect(shown == "1.008403%", "the window shows " + shown);
    return faults;
}

TEST(NumberLocaleTest, NumbersKeepTheirDotWhileTheRestFollowsTheLocale) {
    // A child process started afresh under the German environment, so that Qt
    // sets the locale at start-up as it does in the application.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<app_test::TempDir> folder;
    std::optional<ScopedEnvironment> german;
    if (!testing::internal::InDeathTestChild()) {
        folder.emplace("locale");
        ASSERT_TRUE(compileGermanLocale(folder->path())) << "localedef (Debian package locales)";
        german.emplace(std::map<std::string, std::string>{
            {"LOCPATH", folder->path().string()}, {"LC_ALL", kGerman}, {"LANG", kGerman}, {"LANGUAGE", "de"}});
    }
    EXPECT_EXIT(
        {
            const std::string faults = faultsAfterGermanStartUp();
            std::fputs(faults.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(faults.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
