// The settings page of the real program over its real services, driven over
// the accessibility bus on a real X server.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/storage/box.h"
#include "core/storage/box_store.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {
namespace {

using role::kButton;
using role::kCheckBox;
using role::kLabel;

void startOnSettings(ZelkProgram& zelk, UiDriver& ui) {
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  const auto entry = ui.waitFor({.name = QStringLiteral("Settings"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Display language")})) << ui.dump().toStdString();
}

// Chooses Chinese in the display-language field of an English page; returns
// once the page reads in Chinese.
void chooseChinese(UiDriver& ui) {
  const auto field = ui.waitFor({.name = QStringLiteral("Display language"), .role = kButton});
  ASSERT_TRUE(field) << ui.failure().toStdString();
  ASSERT_TRUE(ui.click(*field));
  // In an English page the Chinese option reads in both languages.
  const auto chinese = ui.waitFor({.name = QString::fromUtf8("中文 / Chinese")});
  ASSERT_TRUE(chinese) << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*chinese));
  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("显示语言")})) << ui.dump().toStdString();
}

void endProgram(ZelkProgram& zelk) {
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

QString autostartEntry() {
  return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/Zelk.desktop");
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SettingsPage, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startOnSettings(zelk, ui));
  const Find launch{.name = QStringLiteral("Launch Zelk at startup"), .role = kCheckBox};
  const auto toggle = ui.waitFor(launch);
  ASSERT_TRUE(toggle) << ui.failure().toStdString();
  // Usable once the page has read the entry from the system.
  ASSERT_TRUE(pollUntil([&] { return ui.info(*toggle).enabled; })) << ui.dump().toStdString();
  EXPECT_FALSE(ui.info(*toggle).checked);
  EXPECT_FALSE(QFileInfo::exists(autostartEntry()));

  ASSERT_TRUE(ui.activate(*toggle));
  ASSERT_TRUE(pollUntil([&] { return QFileInfo::exists(autostartEntry()) && ui.info(*toggle).checked; }))
      << zelk.log().toStdString();
  const QByteArray entry = readFile(autostartEntry());
  // The command is this program, quoted as one argument.
  const QString program = QFileInfo(QStringLiteral(ZELK_HOST_PROGRAM)).canonicalFilePath();
  EXPECT_TRUE(entry.contains("\nExec=\"" + program.toUtf8() + "\"\n")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nX-GNOME-Autostart-enabled=true\n")) << entry.toStdString();

  ASSERT_TRUE(pollUntil([&] { return ui.info(*toggle).enabled; }));
  ASSERT_TRUE(ui.activate(*toggle));
  ASSERT_TRUE(pollUntil([&] { return !QFileInfo::exists(autostartEntry()) && !ui.info(*toggle).checked; }))
      << zelk.log().toStdString();
  endProgram(zelk);
}

TEST(SettingsPage, ChoosingALanguageRetranslatesThePage) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startOnSettings(zelk, ui));
  ASSERT_NO_FATAL_FAILURE(chooseChinese(ui));
  EXPECT_TRUE(ui.waitFor({.name = QString::fromUtf8("连接日志")})) << ui.dump().toStdString();
  EXPECT_TRUE(ui.waitGone({.name = QStringLiteral("Display language")})) << ui.dump().toStdString();
  endProgram(zelk);
}

// What the user chose is what the next start shows: the display language and
// a switch, changed on the page, both read back after the program ended and
// started again.
TEST(SettingsPage, TheChosenLanguageAndASwitchSurviveARestart) {
  const Find autoConnect{.name = QString::fromUtf8("启动后自动连接"), .role = kCheckBox};
  {
    UiDriver ui;
    ZelkProgram zelk;
    ASSERT_NO_FATAL_FAILURE(startOnSettings(zelk, ui));
    ASSERT_NO_FATAL_FAILURE(chooseChinese(ui));
    const auto toggle = ui.waitFor(autoConnect);
    ASSERT_TRUE(toggle) << ui.failure().toStdString() << ui.dump().toStdString();
    EXPECT_FALSE(ui.info(*toggle).checked);
    ASSERT_TRUE(ui.activate(*toggle));
    ASSERT_TRUE(pollUntil([&] { return ui.info(*toggle).checked; })) << ui.dump().toStdString();
    endProgram(zelk);
  }
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  const auto entry = ui.waitFor({.name = QString::fromUtf8("设置"), .role = kButton});
  ASSERT_TRUE(entry) << "the window starts in Chinese: " << ui.failure().toStdString()
                     << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("显示语言")})) << ui.dump().toStdString();
  const auto toggle = ui.waitFor(autoConnect);
  ASSERT_TRUE(toggle) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_TRUE(ui.info(*toggle).checked) << "the switch kept its state";
  endProgram(zelk);
}

// Earlier versions kept a copy of the core with the network-administration
// right in the user's own folder, a right that never expired: the program
// deletes it at start, before anything is shown.
TEST(SettingsPage, TheCoreCopyEarlierVersionsKeptIsDeletedAtStart) {
  const QString folder =
      qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/online.zelk/Zelk/core-privilege");
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile copy(folder + QStringLiteral("/mihomo"));
  ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
  copy.write("core");
  copy.close();

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startOnSettings(zelk, ui));
  EXPECT_FALSE(QFileInfo::exists(copy.fileName())) << zelk.log().toStdString();
  EXPECT_FALSE(ui.find({.name = QStringLiteral("Remove core network privilege"), .role = kButton}))
      << "nothing is left to remove by hand";
  endProgram(zelk);
}

// A port no core can listen on is refused where it was typed, with the
// reason; nothing is stored and the field keeps what the user typed.
TEST(SettingsPage, AMixedPortOutOfRangeIsRefusedWithAMessage) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startOnSettings(zelk, ui));
  const auto field = ui.waitFor({.name = QStringLiteral("Mixed proxy port"), .role = role::kText});
  ASSERT_TRUE(field) << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*field));
  ui.key({QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
  ASSERT_TRUE(ui.type(*field, QStringLiteral("78901")));
  ui.key({QStringLiteral("Return")});
  const QString message = QStringLiteral("Enter a port from 1 to 65535");
  // The field itself carries the refusal for a screen reader; the red line
  // under it may sit below the scrolled page's visible part.
  ASSERT_TRUE(pollUntil([&] { return ui.info(*field).description == message; }))
      << ui.info(*field).description.toStdString() << ui.dump().toStdString();
  EXPECT_EQ(ui.text(*field), QStringLiteral("78901"));
  endProgram(zelk);

  BoxStore store;
  store.setFolder(QFileInfo(ZelkProgram::settingsBoxFile()).path());
  auto opening = store.open(QStringLiteral("settings"));
  ASSERT_TRUE(test::settle(opening));
  EXPECT_FALSE(opening.get()->get(QStringLiteral("mihomo_mixed_port"))) << "nothing stored";
  ASSERT_TRUE(test::settle(store.closeAll()));
}

}  // namespace
}  // namespace zelk::e2e
