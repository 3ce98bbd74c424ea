// The Windows halves of the seams whose Linux halves the Linux tree tests:
// how a program's path is keyed and which paths get an icon, the words that
// name the system, the operating system's version text, and whether the
// notification area's icon carries the menu (on Windows the service pops it
// up itself).
#include <QApplication>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "core/api/os_version.h"
#include "core/api/platform_words.h"
#include "core/i18n/app_i18n.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/connections/services/connections_service.h"
#include "features/tray/qt_notification_area.h"
#include "tests/host/win32/headless_desktop_case.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

// Windows asks the scanner for the icons of program files only, whatever the
// case of the suffix; the core may report a path with either separator.
TEST(WindowsProcessPathRule, OnlyProgramFilesGetIconsAndSpellingsOfOnePathShareAKey) {
  struct Case {
    const char* path;
    bool wanted;
  } cases[] = {
      {"C:\\a\\b.EXE", true},
      {" c:/a/b.exe ", true},
      {"C:\\a\\b.dll", false},
      {"/usr/bin/curl", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConnectionsService::wantsIcon(QString::fromUtf8(c.path).trimmed()), c.wanted);
  }
  EXPECT_EQ(ConnectionsService::normalizePath(QStringLiteral(" C:/Apps/Browser.EXE ")),
            ConnectionsService::normalizePath(QStringLiteral("c:\\apps\\browser.exe")));
  EXPECT_NE(ConnectionsService::normalizePath(QStringLiteral("C:\\Apps\\Browser.exe")),
            ConnectionsService::normalizePath(QStringLiteral("C:\\Apps\\Other.exe")));
}

// The words sent and shown for this system are Windows' own.
TEST(WindowsPlatformWords, TheBuildNamesWindowsAndItsTunAdapter) {
  EXPECT_TRUE(kWindowsBuild);
  EXPECT_STREQ(kPlatformName, "Windows");
  EXPECT_STREQ(kPlatformKey, "windows");
  EXPECT_STREQ(kCoreProgramFile, "mihomo.exe");
  for (const char* language : {"en", "zh"}) {
    SCOPED_TRACE(language);
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    EXPECT_EQ(displayText(TunnelMode::wintun), QStringLiteral("WinTun"));
  }
  AppI18n::setActiveLanguage(QStringLiteral("en"));
}

// The version text names the Windows product, not the kernel.
TEST(WindowsOsVersion, TheTextNamesTheWindowsProduct) {
  const QString text = osVersionText();
  EXPECT_TRUE(text.startsWith(QLatin1String("Windows "))) << text.toStdString();
}

// No StatusNotifierItem host on Windows: the icon does not carry the menu,
// which the service pops up itself at the right button.
TEST(WindowsNotificationArea, TheIconCarriesNoMenuAndTheAreaPopsItsOwnUp) {
  if (host::win32::ranOnHeadlessDesktop()) return;
  int argc = 1;
  char name[] = "adapter_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  EXPECT_FALSE(QtNotificationArea::statusNotifierHostRunning());
  QtNotificationArea area;
  ASSERT_TRUE(area.setIcon(QString()).isDone());
  ASSERT_TRUE(area.setContextMenu({}).isDone());
  ASSERT_NE(area.menu(), nullptr);
  ASSERT_NE(area.icon(), nullptr);
  EXPECT_EQ(area.icon()->contextMenu(), nullptr) << "the icon was handed the menu";
  ASSERT_TRUE(area.popUpContextMenu().isDone());
  EXPECT_TRUE(area.menu()->isVisible());
  area.destroy();
}

}  // namespace
}  // namespace zelk
