// The packaged Windows program under Wine, on a private X server, driven as a
// user would drive it: Wine does not bridge Qt's accessibility, so the cases
// click at places on the screen and check what the screen then shows.
//
// The package folder (Zelk.exe beside its DLLs, plug-ins and data) comes from
// ZELK_WINE_PACKAGE; without it the cases skip. scripts/test's Windows program
// stage sets it to the program tree's bin folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <utility>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include "tests/e2e/wine_harness.h"
#include "tests/e2e/x_server.h"
#include "tests/support/ci_skips.h"

namespace zelk::e2e {
namespace {

// How long the sidebar's entries must show the same picture to count as
// settled: longer than the view's fades take.
constexpr qint64 kStillMs = 400;
// How long a shot waits for the page's area to settle.
constexpr int kShotWaitMs = 3'000;

struct Language {
  const char* tag;     // in the screenshots' names
  const char* locale;  // glibc's, which Wine takes the Windows locale from
  bool rightToLeft;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

// Places in the program's window, measured from its top left corner as the X
// server places it; a right-to-left language mirrors the sidebar.
//
// The sidebar's column (fixed width, the whole height below the title bar).
// Its rows are found on the screen: the cards above them grow with the
// language's text, which moves every row.
const QRect kSidebarColumn(0, 32, 150, 704);
const QRect kMirroredSidebarColumn(1066, 32, 150, 704);
// The pages in the sidebar's order, as the screenshots name them.
constexpr const char* kPages[] = {
    "home",        "nodes",   "routing-policy", "node-groups", "process-routing",
    "connections", "traffic", "deployment",     "promo",       "settings"};
constexpr int kHome = 0;
constexpr int kSettings = int(std::size(kPages)) - 1;
// The first-use offer's last button ("Maybe later"), in the middle of the view.
constexpr int kOfferDismissX = 607;
constexpr int kOfferDismissY = 513;
// The page's own area beside the sidebar (mirrored for right-to-left).
const QRect kContent(150, 60, 1040, 670);
const QRect kMirroredContent(16, 60, 1040, 670);
// The sidebar's entries (not the cards above and below them, which animate).
const QRect kSidebar(8, 160, 150, 410);
// Where the pointer rests between clicks: the title bar, so that no entry
// shows its hover colour.
constexpr QPoint kRest(600, 12);

// Icons and text are drawn light on the dark sidebar, brighter than the
// background of any row, the selected one included.
bool isMark(QRgb p) { return qMax(qRed(p), qMax(qGreen(p), qBlue(p))) >= 80; }

// Runs of marked places along one line, `gap` or fewer unmarked places apart
// joined into one (the glyphs of a word, a word's letters).
template <typename Marked>
QList<std::pair<int, int>> runs(int length, int gap, Marked marked) {
  QList<std::pair<int, int>> found;
  int unmarked = 0;
  for (int i = 0; i < length; ++i) {
    if (!marked(i)) {
      ++unmarked;
      continue;
    }
    if (found.isEmpty() || unmarked > gap) found.append({i, i});
    found.last().second = i;
    unmarked = 0;
  }
  return found;
}

// The sidebar as the screen shows it.
struct Sidebar {
  // The entries' icons, top to bottom, on the screen.
  QList<QRect> icons;
  // The entry whose row's background stands out from all the others, or -1
  // when none or several do.
  int selected = -1;
  // The entries' rows across the column.
  QRect rows;
  QString describe() const {
    return QStringLiteral("%1 entries found, selected: %2").arg(icons.size()).arg(selected);
  }
};

// The mean colour of the row around an icon, its marks left out.
QRgb rowTone(const QImage& column, const QRect& icon) {
  qint64 r = 0, g = 0, b = 0, n = 0;
  const int top = qMax(0, icon.center().y() - 10);
  const int bottom = qMin(column.height() - 1, icon.center().y() + 10);
  for (int y = top; y <= bottom; ++y) {
    for (int x = 0; x < column.width(); ++x) {
      const QRgb p = column.pixel(x, y);
      if (isMark(p)) continue;
      r += qRed(p);
      g += qGreen(p);
      b += qBlue(p);
      ++n;
    }
  }
  return n == 0 ? QRgb(0) : qRgb(int(r / n), int(g / n), int(b / n));
}
int colourDistance(QRgb a, QRgb b) {
  return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// Reads the sidebar from the screen. Every entry is a line that starts with
// an icon of its own, apart from its text, and the icons stand in one column
// (the same in every language); the section titles, the cards and their
// texts have no such icon. The selected row shows a tinted background,
// faded in.
Sidebar readSidebar(const QImage& screen, const QRect& place) {
  const QImage column = screen.copy(place);
  QList<QRect> candidates;
  const auto rowMarked = [&](int y) {
    for (int x = 0; x < column.width(); ++x) {
      if (isMark(column.pixel(x, y))) return true;
    }
    return false;
  };
  for (const auto& [top, bottom] : runs(column.height(), 2, rowMarked)) {
    if (bottom - top >= 24) continue;
    const auto columnMarked = [&](int x) {
      for (int y = top; y <= bottom; ++y) {
        if (isMark(column.pixel(x, y))) return true;
      }
      return false;
    };
    const QList<std::pair<int, int>> parts = runs(column.width(), 5, columnMarked);
    if (parts.size() < 2) continue;
    for (const auto& [left, right] : parts) {
      if (right - left < 7 || right - left > 19) continue;
      int iconTop = bottom;
      int iconBottom = top;
      for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
          if (!isMark(column.pixel(x, y))) continue;
          iconTop = qMin(iconTop, y);
          iconBottom = qMax(iconBottom, y);
        }
      }
      candidates.append(QRect(QPoint(left, iconTop), QPoint(right, iconBottom)));
    }
  }
  Sidebar sidebar;
  if (candidates.isEmpty()) return sidebar;
  // The column most candidates stand in is the icons'.
  const auto inColumnOf = [&](const QRect& c) {
    return std::count_if(candidates.cbegin(), candidates.cend(),
                         [&](const QRect& other) { return qAbs(other.left() - c.left()) <= 2; });
  };
  const auto most =
      std::max_element(candidates.cbegin(), candidates.cend(),
                       [&](const QRect& a, const QRect& b) { return inColumnOf(a) < inColumnOf(b); });
  QList<QRgb> tones;
  for (const QRect& c : candidates) {
    if (qAbs(c.left() - most->left()) > 2) continue;
    sidebar.icons.append(c.translated(place.topLeft()));
    tones.append(rowTone(column, c));
    sidebar.rows |= QRect(place.left(), place.top() + c.center().y() - 12, place.width(), 25);
  }
  if (tones.size() < 3) return sidebar;
  // The idle rows are the many: the median of each channel is theirs.
  const auto median = [&](int (*channel)(QRgb)) {
    QList<int> values;
    for (QRgb t : tones) values.append(channel(t));
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const QRgb idle = qRgb(median(qRed), median(qGreen), median(qBlue));
  // Rows of one state differ by a step or two of rounding; the selection's
  // tint stands out by tens.
  constexpr int kTolerance = 15;
  int standingOut = 0;
  for (int i = 0; i < tones.size(); ++i) {
    if (colourDistance(tones[i], idle) <= kTolerance) continue;
    sidebar.selected = i;
    ++standingOut;
  }
  if (standingOut != 1) sidebar.selected = -1;
  return sidebar;
}

// Grabs the screen until the part of it `watched` picks has shown the same
// picture for a moment and `done` holds for the screen as it then is.
template <typename Watched, typename Done>
bool settles(const XServer& x, Watched watched, Done done, int limitMs) {
  QImage last;
  QElapsedTimer still;
  int grabs = 0;
  return pollUntil(
      [&] {
        const QImage screen = x.screen();
        const QImage now = watched(screen);
        if (grabs == 0 || now != last) {
          last = now;
          still.start();
          grabs = 0;
        }
        ++grabs;
        return grabs >= 3 && still.elapsed() >= kStillMs && done(screen);
      },
      limitMs);
}

// Reads the sidebar off the screen until its entries have held still for a
// moment and `done` holds for what the screen then shows. The view fades a
// new selection in; the status card above the entries and the offer below
// them pulse on their own, so only the entries' rows are watched.
template <typename Done>
bool sidebarSettles(const XServer& x, const QRect& column, Sidebar& sidebar, QImage& shown, Done done,
                    int limitMs) {
  return settles(
      x,
      [&](const QImage& screen) {
        shown = screen;
        sidebar = readSidebar(screen, column);
        return screen.copy(sidebar.rows);
      },
      done, limitMs);
}

// Starts the package in a new prefix and opens every sidebar entry's page in
// turn, with a shot of each ("wine-<shots>-<page>.png"); `beforeStart` runs
// once the environment is known, before the program starts.
template <typename BeforeStart>
void openEveryPage(const Language& language, const char* shots, Launch launch, BeforeStart beforeStart) {
  const QString locale = QString::fromLatin1(language.locale);
  XServer x;
  ASSERT_FALSE(x.display().isEmpty()) << "no X server";
  const QProcessEnvironment env =
      wineEnvironment(x, QDir::tempPath() + QStringLiteral("/prefix"), compiledLocales({locale}), locale);
  beforeStart(env);
  if (::testing::Test::HasFatalFailure()) return;
  WineProgram program(env, launch);

  ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
  const QPoint origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
  const QRect column = (language.rightToLeft ? kMirroredSidebarColumn : kSidebarColumn).translated(origin);
  const QRect content = (language.rightToLeft ? kMirroredContent : kContent).translated(origin);
  const auto clickAt = [&](const QPoint& place) {
    x.click(place.x(), place.y());
    x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(origin.x() + kRest.x()),
                                      QString::number(origin.y() + kRest.y())});
  };

  // The first-use offer covers the view until it is dismissed; then Home is
  // the selected entry.
  const QImage offered = x.screen().copy(content);
  clickAt(origin + QPoint(kOfferDismissX, kOfferDismissY));
  Sidebar sidebar;
  QImage shown;
  // A program that ended shows nothing more: each wait stops there.
  const bool homeShown = sidebarSettles(
      x, column, sidebar, shown,
      [&](const QImage& screen) {
        return program.ended() ||
               (differingShare(screen.copy(content), offered) > 0.05 &&
                sidebar.icons.size() == qsizetype(std::size(kPages)) && sidebar.selected == kHome);
      },
      kScreenLimitMs);
  ASSERT_FALSE(program.ended()) << "the program ended on its own";
  ASSERT_TRUE(homeShown) << "the first-use offer stayed or Home is not the one selected entry ("
                         << sidebar.describe().toStdString() << ")";

  const QString folder = QStringLiteral(ZELK_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const auto save = [&](const QImage& screen, const char* page) {
    const QString path =
        QStringLiteral("%1/wine-%2-%3.png").arg(folder, QLatin1String(shots), QLatin1String(page));
    EXPECT_TRUE(screen.save(path)) << path.toStdString();
  };
  const QImage homeContent = shown.copy(content);
  save(shown, kPages[kHome]);

  QImage previous = homeContent;
  for (int page = 0; page < int(std::size(kPages)); ++page) {
    if (page == kHome) continue;
    SCOPED_TRACE(kPages[page]);
    clickAt(sidebar.icons.at(page).center());
    // The entry alone shows as selected once the sidebar holds still, and the
    // page's area shows something else than Home and the page before.
    const bool opened = sidebarSettles(
        x, column, sidebar, shown,
        [&](const QImage& screen) {
          const QImage now = screen.copy(content);
          return program.ended() ||
                 (sidebar.icons.size() == qsizetype(std::size(kPages)) && sidebar.selected == page &&
                  differingShare(now, homeContent) > 0.05 && differingShare(now, previous) > 0.005);
        },
        kScreenLimitMs);
    // The page's area may still be fading in: the shot waits a moment for it
    // (a page that moves on its own is shot as it is).
    if (opened) {
      settles(
          x,
          [&](const QImage& screen) {
            shown = screen;
            return screen.copy(content);
          },
          [](const QImage&) { return true; }, kShotWaitMs);
    }
    ASSERT_FALSE(program.ended()) << "the program ended on its own";
    save(shown, kPages[page]);
    ASSERT_TRUE(opened) << "the page did not change (" << sidebar.describe().toStdString() << ")";
    previous = shown.copy(content);
  }
}

class WineProgramPages : public ::testing::TestWithParam<Language> {};

TEST_P(WineProgramPages, EverySidebarEntryOpensItsPage) {
  if (packageFolder().isEmpty()) GTEST_SKIP() << "ZELK_WINE_PACKAGE names no Windows package";
  openEveryPage(GetParam(), GetParam().tag, Launch::Wrapped, [](const QProcessEnvironment&) {});
}

// Whether the host has a colour font made only of bitmaps (Noto Color Emoji):
// Wine makes it a Windows font without outlines.
bool aColourBitmapFontIsInstalled() {
  QProcess list;
  list.start(QStringLiteral("fc-list"), {QStringLiteral("--format"), QStringLiteral("%{color}\n")});
  list.waitForFinished(60'000);
  return list.readAllStandardOutput().split('\n').contains("True");
}

// Started as a user starts it, with plain `wine` in a new prefix that has every
// font of the desktop, a colour emoji font among them: Qt's font engine falls
// back to it for symbols and emoji, and once read its missing outline metrics
// ended the program within seconds.
TEST(WineProgramFonts, AColourEmojiFontNeverEndsTheProgram) {
  if (packageFolder().isEmpty()) GTEST_SKIP() << "ZELK_WINE_PACKAGE names no Windows package";
  if (!aColourBitmapFontIsInstalled())
    ZELK_SKIP_OR_FAIL_IN_CI("no colour emoji font (fonts-noto-color-emoji)");
  openEveryPage(
      Language{"en", "en_US.UTF-8", false}, "plain-en", Launch::Plain, [](const QProcessEnvironment& env) {
        // A crash then ends the program at once, where Wine's crash
        // dialog would keep it, stopped, on the screen.
        QProcess reg;
        reg.setProcessEnvironment(env);
        reg.start(
            QStringLiteral("/usr/bin/wine"),
            {QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Wine\\WineDbg"),
             QStringLiteral("/v"), QStringLiteral("ShowCrashDialog"), QStringLiteral("/t"),
             QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("0"), QStringLiteral("/f")});
        pollUntil([&] { return reg.state() == QProcess::NotRunning; }, kStartLimitMs);
        ASSERT_EQ(reg.exitCode(), 0) << "the prefix did not take the setting";
      });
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
    x.click(place.x(), place.y());
    x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(origin.x() + kRest.x()),
                                      QString::number(origin.y() + kRest.y())});
  };
  // Waits for the sidebar to hold still with `selected` as its selected entry
  // and reads it into `sidebar`.
  const auto sidebarShowing = [&](const QPoint& origin, int selected, Sidebar& sidebar) {
    QImage shown;
    return sidebarSettles(
        x, kSidebarColumn.translated(origin), sidebar, shown,
        [&](const QImage&) {
          return sidebar.icons.size() == qsizetype(std::size(kPages)) && sidebar.selected == selected;
        },
        kScreenLimitMs);
  };
  Sidebar sidebar;

  QImage chinese;
  {
    WineProgram program(x, prefix, locales, locale);
    ASSERT_TRUE(pollUntil([&] { return x.mainWindowShown(); }, kStartLimitMs)) << "the window never showed";
    const QPoint origin = x.geometryOf(x.mainWindows().constFirst()).topLeft();
    const QImage offered = area(origin, kContent);
    clickAt(origin, origin + QPoint(kOfferDismissX, kOfferDismissY));
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kContent), offered) > 0.05; }, kScreenLimitMs))
        << "the first-use offer stayed";
    ASSERT_TRUE(sidebarShowing(origin, kHome, sidebar)) << sidebar.describe().toStdString();
    const QImage englishHome = area(origin, kSidebar);

    const QImage home = area(origin, kContent);
    clickAt(origin, sidebar.icons.at(kSettings).center());
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kContent), home) > 0.05; }, kScreenLimitMs))
        << "the settings page did not open";
    ASSERT_TRUE(sidebarShowing(origin, kSettings, sidebar)) << sidebar.describe().toStdString();
    const QImage englishOnSettings = area(origin, kSidebar);
    const QImage closed = area(origin, kLanguageMenu);
    clickAt(origin, origin + kLanguageSelector);
    ASSERT_TRUE(
        pollUntil([&] { return differingShare(area(origin, kLanguageMenu), closed) > 0.05; }, kScreenLimitMs))
        << "the language menu did not open";
    clickAt(origin, origin + kChineseEntry);
    ASSERT_TRUE(pollUntil([&] { return differingShare(area(origin, kSidebar), englishOnSettings) > 0.05; },
                          kScreenLimitMs))
        << "the sidebar did not change its language";
    // Home again, as a new start shows it; Chinese lays the rows out anew.
    ASSERT_TRUE(sidebarShowing(origin, kSettings, sidebar)) << sidebar.describe().toStdString();
    clickAt(origin, sidebar.icons.at(kHome).center());
    ASSERT_TRUE(sidebarShowing(origin, kHome, sidebar))
        << "Home did not open (" << sidebar.describe().toStdString() << ")";
    chinese = area(origin, kSidebar);
    ASSERT_GT(differingShare(chinese, englishHome), 0.05) << "Home's sidebar is the same in both languages";

    // The tray's menu ends the program with its last entry.
    ASSERT_EQ(quitFromTray(x, program), QString());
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
                                           Language{"zh", "zh_CN.UTF-8", false},
                                           Language{"ar", "ar_EG.UTF-8", true}),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
}  // namespace zelk::e2e
