// The tray and the floating bubble of the real program on a real X server
// (Xvfb) with a real XEmbed tray (trayer), driven with xdotool as a user would.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "tests/e2e/x_server.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/saved_image.h"
#include "tests/support/test_env.h"

namespace zelk::e2e {
namespace {

template <typename Condition>
bool trayWaitFor(Condition done, int limitMs = 20000) {
  return pollUntil(done, limitMs);
}

QMap<QString, QString> onDisplay(const XServer& x) { return x.programEnvironment(); }

// Every window on the display with its place, for failure messages.
std::string windowTree(const XServer& x) {
  return x.run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
}

// Starts the program on the display and waits for its main window.
void startShown(ZelkProgram& zelk, const XServer& x) {
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  zelk.start({}, onDisplay(x));
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); })) << zelk.log().toStdString();
  // Closing decides by the tray only once start-up has set it up.
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("tray initialization completed"))) << zelk.log().toStdString();
}

TEST(ZelkTray, WithoutATrayClosingTheWindowQuits) {
  XServer x;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startShown(zelk, x));
  QProcess& program = zelk.running();
  x.closeMainWindow();
  ASSERT_TRUE(program.waitForFinished(30000)) << "no tray shows the icon: the window must not hide";
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[tray]"))) << zelk.log().toStdString();
}

TEST(ZelkTray, ATrayStartedLaterTakesTheIconAndItsClicksWork) {
  XServer x;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startShown(zelk, x));
  QProcess& program = zelk.running();

  x.startTrayer();
  // Each click goes to the icon where the tray shows it at that moment.
  std::optional<XServer::Box> icon;
  const auto iconShown = [&] { return (icon = x.trayIcon()).has_value(); };
  ASSERT_TRUE(trayWaitFor(iconShown)) << "the icon joins the tray";

  // Ready now: closing hides the window to the tray and the program stays.
  x.closeMainWindow();
  ASSERT_TRUE(trayWaitFor([&] { return !x.mainWindowShown(); })) << zelk.log().toStdString();
  EXPECT_EQ(program.state(), QProcess::Running);

  // A left click on the icon brings the window back.
  ASSERT_TRUE(trayWaitFor(iconShown)) << "the icon left the tray";
  x.clickWindow(icon->id, 1);
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); }))
      << "clicked " << icon->id.toStdString() << "\n"
      << windowTree(x) << zelk.log().toStdString();

  // A right click pops the menu up; from its end upwards, "Floating window"
  // is the second entry: choosing it shows the host's bubble.
  const auto shown = [&] {
    return x.windows({QStringLiteral("--onlyvisible"), QStringLiteral("--classname"), QStringLiteral(".*")});
  };
  const QStringList before = shown();
  ASSERT_TRUE(trayWaitFor(iconShown)) << "the icon left the tray";
  x.clickWindow(icon->id, 3);
  ASSERT_TRUE(trayWaitFor([&] { return shown().size() > before.size(); })) << "the menu pops up";
  test::checkedImageFile(x.screen(), test::binDir() + QStringLiteral("/../screenshots"),
                         QStringLiteral("tray_xvfb_trayer_menu"));
  // Keys typed before the menu has taken the keyboard are lost; while the
  // menu stays open without a choice, they are typed again.
  const auto bubbleShown = [&] { return !x.shownOfSize(111, 111).isEmpty(); };
  for (int attempt = 0; attempt < 3 && !bubbleShown(); ++attempt) {
    x.run(QStringLiteral("xdotool"),
          {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    trayWaitFor([&] { return bubbleShown() || shown().size() <= before.size(); }, 5000);
  }
  ASSERT_TRUE(trayWaitFor(bubbleShown)) << zelk.log().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[floating window]"))) << zelk.log().toStdString();

  // A click on the bubble shows the hidden main window.
  x.closeMainWindow();
  ASSERT_FALSE(x.mainWindowShown());
  const QRect bubble = x.geometryOf(x.shownOfSize(111, 111).first());
  x.click(bubble.center().x(), bubble.center().y(), 1);
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); })) << zelk.log().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[WARNING] [tray]"))) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
