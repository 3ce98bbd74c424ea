/*
 * Takes pictures of the start-up view while it waits and after it has failed, once per language.
 * Each pass sets the active language before it builds a DesktopStartup over a start function that
 * stays pending or fails, then waits for the window and the wanted state and drains events, so
 * that the picture shows a finished view.
 */
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "app/startup/desktop_startup.h"
#include "core/i18n/app_i18n.h"
#include "core/storage/box_error.h"
#include "tests/app/startup/startup_fixture.h"
#include "tests/support/screenshot_check.h"
#include "ui/theme/theme.h"

namespace zelk {
namespace {

using test::checkedScreenshot;

class StartupScreenshots : public test::StartupFixture {
 protected:
  void SetUp() override {
    StartupFixture::SetUp();
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  }
};

TEST_F(StartupScreenshots, StartingAndFailureViews) {
  for (const char* language : {"en", "zh"}) {
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    // The lambda's copy shares its state with this one, so failing it further down reaches the
    // start the view was waiting for, after the view is gone.
    SharedResult<DesktopStartupResult> never;
    auto starting = std::make_unique<DesktopStartup>([never] { return never; },
                                                     [] { return SharedResult<>::completed(); }, clock);
    starting->resize(440, 260);
    starting->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(starting.get()));
    test::drainEvents();
    checkedScreenshot(*starting, QStringLiteral("startup_starting_") + QString::fromLatin1(language));
    // A start that ends after its view was closed finds nobody to show it to.
    starting.reset();
    never.fail(std::make_exception_ptr(std::runtime_error("closed before it started")));

    DesktopStartup failed(
        [] {
          return SharedResult<DesktopStartupResult>::failed(
              std::make_exception_ptr(std::runtime_error("the boxes cannot be opened")));
        },
        [] { return SharedResult<>::completed(); }, clock);
    failed.resize(440, 260);
    failed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&failed));
    // The failure may reach the view only through the event loop; runUntil() turns it for up to 10
    // seconds and returns false if the view has not failed by then.
    ASSERT_TRUE(runUntil([&] { return failed.isFailed(); }));
    test::drainEvents();
    checkedScreenshot(failed, QStringLiteral("startup_failed_") + QString::fromLatin1(language));
  }
}

// The failure view of a start that could not read a box file.
TEST_F(StartupScreenshots, UnreadableBoxView) {
  for (const char* language : {"en", "zh", "ar"}) {
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    DesktopStartup failed(
        [this] {
          return SharedResult<DesktopStartupResult>::failed(std::make_exception_ptr(
              BoxUnreadableError(documents + QStringLiteral("/settings.box"), "unknown value tag 13")));
        },
        [] { return SharedResult<>::completed(); }, clock);
    failed.resize(440, 260);
    failed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&failed));
    ASSERT_TRUE(runUntil([&] { return failed.isFailed(); }));
    test::drainEvents();
    // The failure's type matters here: a BoxUnreadableError, unlike a general error, must bring up
    // the button for moving the box aside.
    EXPECT_FALSE(failed.moveAsideButton()->isHidden());
    checkedScreenshot(failed, QStringLiteral("startup_unreadable_box_") + QString::fromLatin1(language));
  }
}

}  // namespace
}  // namespace zelk
