// The packaged Windows program under Wine, on a private X server, driven as a
// user would drive it: Wine does not bridge Qt's accessibility, so the cases
// click at places on the screen and check what the screen then shows.
//
// The package folder (Zelk.exe beside its DLLs, plug-ins and data) comes from
// ZELK_WINE_PACKAGE; without it the cases skip. scripts/test's Windows program
// stage sets it to the program tree's bin folder.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>

#include <QDir>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include "tests/e2e/wine_harness.h"
#include "tests/e2e/x_server.h"

namespace zelk::e2e {
namespace {

struct Language {
  const char* tag;     // in the screenshots' names
  const char* locale;  // glibc's, which Wine takes the Windows locale from
  bool rightToLeft;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

// Places in the program's window, measured from its top left corner as the X
// server places it. The sidebar has a fixed width and fixed row heights in
// every language; a right-to-left language mirrors it.
struct Page {
  const char* name;
  int rowY;
};
constexpr Page kPages[] = {
    {"home", 181},        {"nodes", 214},           {"routing-policy", 247},
    {"node-groups", 280}, {"process-routing", 340}, {"connections", 373},
    {"traffic", 433},     {"deployment", 493},      {"promo", 526},
    {"settings", 559},
};
// The selected entry's background shows in the top part of its row, above
// its icon and text.
constexpr int kSidebarX = 60;
constexpr int kSidebarMirroredX = 1156;
constexpr int kSelectionAboveRow = 10;
// The first-use offer's last button ("Maybe later"), in the middle of the view.
constexpr int kOfferDismissX = 607;
constexpr int kOfferDismissY = 513;
// The page's own area beside the sidebar (mirrored for right-to-left).
const QRect kContent(150, 60, 1040, 670);
const QRect kMirroredContent(16, 60, 1040, 670);
// The sidebar's entries (not the cards above and below them, which animate).
const QRect kSidebar(8, 160, 150, 410);
const QRect kMirroredSidebar(1058, 160, 150, 410);
// Where the pointer rests between clicks: the title bar, so that no entry
// shows its hover colour.
constexpr QPoint kRest(600, 12);

class WineProgramPages : public ::testing::TestWithParam<Language> {};

TEST_P(WineProgramPages, EverySidebarEntryOpensItsPage) {
  if (packageFolder().isEmpty()) GTEST_SKIP() << "ZELK_WINE_PACKAGE names no Windows package";
  const Language language = GetParam();
  const QString locale = QString::fromLatin1(language.locale);
  XServer x;
  ASSERT_FALSE(x.display().isEmpty()) << "no X server";
  WineProgram program(x, QDir::tempPath() + QStringLiteral("/prefix"), compiledLocales({locale}), locale);

  ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
  const QPoint origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
  const int sidebarX = origin.x() + (language.rightToLeft ? kSidebarMirroredX : kSidebarX);
  const QRect content = (language.rightToLeft ? kMirroredContent : kContent).translated(origin);
  const auto selection = [&](const Page& page) {
    return x.screen().pixel(sidebarX, origin.y() + page.rowY - kSelectionAboveRow);
  };
  const Page& home = kPages[0];
  const auto rest = [&] {
    x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(origin.x() + kRest.x()),
                                      QString::number(origin.y() + kRest.y())});
  };

  // The first-use offer covers the view until it is dismissed.
  const QImage offered = x.screen().copy(content);
  x.click(origin.x() + kOfferDismissX, origin.y() + kOfferDismissY);
  rest();
  ASSERT_TRUE(
      pollUntil([&] { return differingShare(x.screen().copy(content), offered) > 0.05; }, kScreenLimitMs))
      << "the first-use offer stayed";
  const QRect sidebar = (language.rightToLeft ? kMirroredSidebar : kSidebar).translated(origin);
  ASSERT_TRUE(settled([&] { return x.screen().copy(sidebar); }, kScreenLimitMs))
      << "the sidebar never held still";
  // Home is selected from the start; every other entry shows as its row.
  const QRgb selected = selection(home);
  const QRgb idle = selection(kPages[1]);
  ASSERT_NE(selected, idle) << "no selected entry where Home's row should be";

  const QString folder = QStringLiteral(ZELK_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const auto save = [&](const Page& page) {
    const QString path = QStringLiteral("%1/wine-%2-%3.png")
                             .arg(folder, QLatin1String(language.tag), QLatin1String(page.name));
    EXPECT_TRUE(x.screen().save(path)) << path.toStdString();
  };
  const QImage homeContent = x.screen().copy(content);
  save(home);

  QImage previous = homeContent;
  for (const Page& page : kPages) {
    if (&page == &home) continue;
    SCOPED_TRACE(page.name);
    x.click(sidebarX, origin.y() + page.rowY);
    rest();
    // The entry shows as selected, Home no longer, and the page's area shows
    // something else than Home and the page before.
    EXPECT_TRUE(pollUntil(
        [&] {
          const QImage now = x.screen().copy(content);
          return selection(page) == selected && selection(home) == idle &&
                 differingShare(now, homeContent) > 0.05 && differingShare(now, previous) > 0.005;
        },
        kScreenLimitMs))
        << "the page did not change";
    save(page);
    previous = x.screen().copy(content);
  }
}
// The settings page's language selector and its Chinese entry once open, in
// the window as above.
constexpr QPoint kLanguageSelector(1075, 156);
constexpr QPoint kChineseEntry(1043, 239);
const QRect kLanguageMenu(990, 185, 170, 280);

TEST(WineProgramLanguage, TheChosenLanguageSurvivesTheTraysQuitAndANewStart) {
  if (packageFolder().isEmpty()) GTEST_SKIP() << "ZELK_WINE_PACKAGE names no Windows package";
  const QString locale = QStringLiteral("en_US.UTF-8");
  const QString locales = compiledLocales({locale});
  const QString prefix = QDir::tempPath() + QStringLiteral("/prefix");
  XServer x;
  ASSERT_FALSE(x.display().isEmpty()) << "no X server";
  const auto area = [&](const QPoint& origin, const QRect& place) {
    return x.screen().copy(place.translated(origin));
  };
  const auto clickAt = [&](const QPoint& origin, const QPoint& place) {
    x.click(origin.x() + place.x(), origin.y() + place.y());
    x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(origin.x() + kRest.x()),
                                      QString::number(origin.y() + kRest.y())});
  };

  QImage chinese;
  {
    WineProgram program(x, prefix, locales, locale);
    ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
    const QPoint origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
    const QImage offered = area(origin, kContent);
    clickAt(origin, QPoint(kOfferDismissX, kOfferDismissY));
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kContent), offered) > 0.05; }, kScreenLimitMs))
        << "the first-use offer stayed";
    ASSERT_TRUE(settled([&] { return area(origin, kSidebar); }, kScreenLimitMs));
    const QImage english = area(origin, kSidebar);

    const Page& settings = kPages[std::size(kPages) - 1];
    const QImage home = area(origin, kContent);
    clickAt(origin, QPoint(kSidebarX, settings.rowY));
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kContent), home) > 0.05; }, kScreenLimitMs))
        << "the settings page did not open";
    ASSERT_TRUE(settled([&] { return area(origin, kSidebar); }, kScreenLimitMs));
    const QImage englishOnSettings = area(origin, kSidebar);
    const QImage closed = area(origin, kLanguageMenu);
    clickAt(origin, kLanguageSelector);
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kLanguageMenu), closed) > 0.05; }, kScreenLimitMs))
        << "the language menu did not open";
    clickAt(origin, kChineseEntry);
    ASSERT_TRUE(pollUntil([&] { return differingShare(area(origin, kSidebar), englishOnSettings) > 0.05; },
                          kScreenLimitMs))
        << "the sidebar did not change its language";
    // Home again, as a new start shows it.
    const QImage onSettings = area(origin, kSidebar);
    clickAt(origin, QPoint(kSidebarX, kPages[0].rowY));
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kSidebar), onSettings) > 0.02; }, kScreenLimitMs))
        << "Home did not open";
    ASSERT_TRUE(settled([&] { return area(origin, kSidebar); }, kScreenLimitMs));
    chinese = area(origin, kSidebar);
    ASSERT_GT(differingShare(chinese, english), 0.05) << "Home's sidebar is the same in both languages";

    const QString quit = quitFromTray(x, program);
    ASSERT_TRUE(quit.isEmpty()) << quit.toStdString();
  }

  // A new start in the same prefix shows the sidebar in Chinese again.
  WineProgram program(x, prefix, locales, locale);
  ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
  const QPoint origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
  EXPECT_TRUE(
      pollUntil([&] { return differingShare(area(origin, kSidebar), chinese) < 0.01; }, kScreenLimitMs))
      << "the new start did not show the chosen language";
  const QString folder = QStringLiteral(ZELK_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  EXPECT_TRUE(x.screen().save(folder + QStringLiteral("/wine-en-restarted-in-zh.png")));
}

INSTANTIATE_TEST_SUITE_P(Languages, WineProgramPages,
                         ::testing::Values(Language{"en", "en_US.UTF-8", false},
                                           Language{"ar", "ar_EG.UTF-8", true}),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
}  // namespace zelk::e2e
