/*
 * Drives the settings page's update tab inside a shown window, with fakes in place of the app
 * updater and the geo data service. The callbacks handed over by build() note what the tab asks
 * for in the fixture's lists and return results that stay open until a test completes or fails
 * them. A test calls the tab or clicks a button, finishes a listed result, drains the event loop,
 * and then reads the notice, the modal dialog or the row. Draining comes before reading, because
 * outcomes reach the tab through the event loop.
 */
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "features/settings/views/update_tab.h"
#include "features/update/services/update_manager.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/features/update/support/fake_updater.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/setting_row.h"

namespace zelk {
namespace {

using test::FakeUpdater;
using test::release;

// Sets just the fields these tests depend on; the others keep their defaults. The name is read as
// Latin-1.
GeoDataFileUpdate geoFile(const char* name, qint64 size, bool update) {
  GeoDataFileUpdate file;
  file.file = QString::fromLatin1(name);
  file.localSize = size;
  file.updateAvailable = update;
  return file;
}

// Member order matters here. The manager is built on the updater, so the updater stands first. The
// window is declared after the clock, the storage and the lists, so it is destroyed before them
// and takes the tab along while everything the tab's callbacks touch is still alive.
class UpdateTabTest : public ::testing::Test {
 protected:
  // The notice host is installed before a tab exists, since notice() looks it up on the window.
  // The locale is pinned to English so that the expected texts do not depend on the desktop the
  // tests run on.
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    test::useBoxFolder(store);
    box = test::openBox(store, QStringLiteral("settings"));
    storage = std::make_unique<AppStorage>(box);
    window.resize(900, 700);
    new QVBoxLayout(&window);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    NoticeHost::install(&window, clock);
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
  }

  // Returns once the window is exposed and pending events are handled, so clicks and screenshots
  // meet a laid-out page. The tab is a child of the window, which owns it.
  UpdateTab* build() {
    SettingsPageContext c;
    c.storage = storage.get();
    c.clock = &clock;
    c.updateManager = [this]() -> UpdateManager& { return manager; };
    // The flag is read at each call, so a test can flip it and rebuild the tab without making a
    // new context.
    c.updateServiceConfigured = [this] { return serviceConfigured; };
    c.showUpdateDialog = [this](const QWidget*, const UpdateInfo& info) {
      dialogs.append(info.latestVersion);
      return dialogResult;
    };
    c.geoData = [this] {
      // Throws while the service itself is being fetched, before a check is listed, which is a
      // different path from a check that starts and then fails.
      if (geoDataFails) throw std::runtime_error("geo service unavailable");
      GeoDataUpdates updates;
      updates.check = [this] {
        // The returned copy shares its outcome with the one kept in the list; completing the
        // listed result is what answers the tab.
        checks.append(SharedResult<GeoDataUpdateCheck>());
        return checks.last();
      };
      updates.install = [this](const GeoDataUpdateCheck& check) {
        installs.append(check);
        installResults.append(SharedResult<GeoDataUpdateStatus>());
        return installResults.last();
      };
      updates.current = [] { return GeoDataUpdateStatus{}; };
      // The owner is stored in a QPointer, which turns null when the owner is destroyed, so
      // status() can tell which listeners still have one.
      updates.watch = [this](QObject* owner, std::function<void(const GeoDataUpdateStatus&)> listener) {
        listeners.append({owner, std::move(listener)});
      };
      return updates;
    };
    tab = new UpdateTab(c, &window);
    window.layout()->addWidget(tab);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::drainEvents();
    return tab;
  }
  QString notice() const { return NoticeHost::of(&window)->currentText(); }
  QWidget* topDialog() const {
    const auto hosts = ModalDialogHost::openIn(&window);
    return hosts.isEmpty() ? nullptr : hosts.last()->dialog();
  }
  // Gives an empty string when no dialog is open or the label is missing, so a wrong state shows
  // up as a failed comparison instead of a crash.
  QString dialogText(const char* name) const {
    auto* label = topDialog() ? topDialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return label ? label->text() : QString();
  }
  // Call it with a dialog open. The assertion inside ends this helper and marks the test as
  // failed, but the calling test runs on.
  void press(const char* name) {
    auto* button = topDialog()->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    test::drainEvents();
  }
  // The key goes straight to the topmost host, so the result does not depend on which widget has
  // the focus.
  void escape() {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(ModalDialogHost::openIn(&window).last(), &key);
    test::drainEvents();
  }
  // Plays the geo service reporting progress. Listeners pile up over several installs, and those
  // whose owner is gone are skipped.
  void status(const GeoDataUpdateStatus& s) {
    for (const auto& [owner, listener] : listeners)
      if (owner) listener(s);
    test::drainEvents();
  }
  void shoot(const QString& name) {
    test::drainEvents();
    test::checkedScreenshot(window, name);
  }

  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  FakeUpdater updater;
  UpdateManager manager{updater, {}, {}};
  QStringList dialogs;
  // Completed from the start, so a tab that waits for the update dialog to close carries on at
  // once.
  SharedResult<> dialogResult = SharedResult<>::completed();
  QList<SharedResult<GeoDataUpdateCheck>> checks;
  bool geoDataFails = false;  // reaching the geo service throws
  bool serviceConfigured = true;
  QList<GeoDataUpdateCheck> installs;
  QList<SharedResult<GeoDataUpdateStatus>> installResults;
  QList<std::pair<QPointer<QObject>, std::function<void(const GeoDataUpdateStatus&)>>> listeners;
  QWidget window;
  UpdateTab* tab = nullptr;
};

// The unit is chosen from the raw byte count before rounding. 1048575 bytes is still below 1 MB,
// and 1048575 / 1024 = 1023.999 rounds to 1024.0 KB; one byte more gives 1.0 MB.
TEST(UpdateTabFormat, BytesHaveNoByteUnit) {
  EXPECT_EQ(UpdateTab::formatBytes(512), QStringLiteral("0.5 KB"));
  EXPECT_EQ(UpdateTab::formatBytes(1048575), QStringLiteral("1024.0 KB"));
  EXPECT_EQ(UpdateTab::formatBytes(1048576), QStringLiteral("1.0 MB"));
}

TEST_F(UpdateTabTest, ManualCheckAnswersEachOutcomeAndRunsOnceAtATime) {
  build();
  struct Case {
    const char* name;
    std::optional<UpdateInfo> answer;  // none: the check fails
    const char* notice;
    QStringList dialogs;
  };
  // A default UpdateInfo serves as the answer that offers no update.
  UpdateInfo none;
  const Case cases[] = {
      {"no update", none, "Zelk is up to date", {}},
      {"failure", std::nullopt, "Check failed: offline", {}},
      {"update", release("2"), "", {"2"}},
  };
  for (const Case& c : cases) {
    // The previous case leaves its notice and its dialog entry behind. Both are cleared so that a
    // case is judged by its own outcome.
    dialogs.clear();
    while (!notice().isEmpty()) NoticeHost::of(&window)->dismissCurrent();
    // The updater's list grows over the cases, so the single request is counted from this mark.
    const qsizetype before = updater.checks.size();
    tab->checkAppUpdate();
    tab->checkAppUpdate();
    ASSERT_EQ(updater.checks.size(), before + 1) << c.name << ": a second tap asks nothing";
    EXPECT_EQ(notice(), QStringLiteral("Checking...")) << c.name;
    EXPECT_TRUE(tab->checkingApp());
    if (c.answer)
      updater.checks.last().complete(*c.answer);
    else
      updater.checks.last().fail(std::make_exception_ptr(UpdateError(QStringLiteral("offline"))));
    test::drainEvents();
    EXPECT_EQ(notice(), QString::fromUtf8(c.notice)) << c.name;
    EXPECT_EQ(dialogs, c.dialogs) << c.name;
    EXPECT_FALSE(tab->checkingApp()) << c.name;
  }
}

// Without the maker's update service a check can only fail: the row says why,
// offers no check and asks nothing; set later, the rebuilt row checks again.
TEST_F(UpdateTabTest, AnUnsetUpdateServiceIsSaidAndOffersNoCheck) {
  serviceConfigured = false;
  build();
  auto* row = tab->findChild<SettingRow*>(QStringLiteral("settings-check-app-update"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->subtitle(),
            QStringLiteral("No update service is configured, so Zelk cannot check for updates."));
  EXPECT_FALSE(row->isEnabled());
  // The click tests the disabled row and the direct call tests the tab's own guard; neither may
  // reach the updater.
  QTest::mouseClick(row, Qt::LeftButton);
  tab->checkAppUpdate();
  test::drainEvents();
  EXPECT_TRUE(updater.checks.isEmpty());
  EXPECT_TRUE(notice().isEmpty()) << "no failure to report";
  shoot(QStringLiteral("settings-update-unconfigured-en"));

  // The row pointer found earlier is used again after rebuild(), so these checks also need
  // rebuild() to update that widget in place and not replace it.
  DesktopLocaleScope::set(&window, QStringLiteral("zh"));
  tab->rebuild();
  EXPECT_EQ(row->subtitle(), QStringLiteral("未配置更新服务，无法检查更新。"));

  serviceConfigured = true;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  tab->rebuild();
  EXPECT_EQ(row->subtitle(), QStringLiteral("Compare versions and show the update dialog when available."));
  EXPECT_TRUE(row->isEnabled());
  // No drain is needed before the count, as the request is made within the call itself.
  tab->checkAppUpdate();
  EXPECT_EQ(updater.checks.size(), 1);
}

TEST_F(UpdateTabTest, AnActiveTaskIsShownWithoutARequestAndALeftPageShowsNothing) {
  build();
  // A failed download still counts as the manager's active task. The next check therefore opens
  // the dialog for version 2 from that task and leaves the updater unasked.
  SharedResult<QString> downloading = manager.download(release("2"));
  updater.downloads[0].fail(
      std::make_exception_ptr(UpdateError(QStringLiteral("安装包大小不符，请重新下载"))));
  test::drainEvents();
  tab->checkAppUpdate();
  test::drainEvents();
  EXPECT_TRUE(updater.checks.isEmpty());
  EXPECT_EQ(dialogs, QStringList{"2"});

  // Cancelling ends the task, so the same call now goes to the updater.
  manager.cancelDownload();
  tab->checkAppUpdate();
  ASSERT_EQ(updater.checks.size(), 1);
  // The tab goes while its check is open. The notice host belongs to the window and outlives the
  // tab, so the notices are cleared; otherwise a leftover one would hide whether the late answer
  // raised its own.
  delete tab;
  while (!notice().isEmpty()) NoticeHost::of(&window)->dismissCurrent();
  updater.checks[0].complete(release("3"));
  test::drainEvents();
  EXPECT_EQ(dialogs, QStringList{"2"}) << "the dialog is not shown for a page that is gone";
  EXPECT_TRUE(notice().isEmpty());
}

TEST_F(UpdateTabTest, GeoDataCheckReportsFailureAndUpToDateFiles) {
  build();
  tab->checkGeoDataUpdates();
  tab->checkGeoDataUpdates();
  ASSERT_EQ(checks.size(), 1);
  EXPECT_TRUE(tab->checkingGeoData());
  checks[0].fail(std::make_exception_ptr(std::runtime_error("no source configured")));
  test::drainEvents();
  EXPECT_FALSE(tab->checkingGeoData());
  EXPECT_EQ(dialogText("update-tab-dialog-title"), QStringLiteral("GEO data check failed"));
  EXPECT_EQ(dialogText("update-tab-dialog-text"), QStringLiteral("no source configured"));
  press("update-tab-dialog-confirm");
  EXPECT_EQ(topDialog(), nullptr);

  // The failed check has released the tab, so this call starts a second request, found at index 1.
  tab->checkGeoDataUpdates();
  GeoDataUpdateCheck current;
  current.files = {geoFile("GeoIP.dat", 512, false), geoFile("GeoSite.dat", 1048576, false)};
  checks[1].complete(current);
  test::drainEvents();
  EXPECT_EQ(dialogText("update-tab-dialog-title"), QStringLiteral("GEO data is up to date"));
  // One line per file, with two spaces before the size: 512 bytes is 0.5 KB and 1048576 bytes is
  // 1.0 MB.
  EXPECT_EQ(dialogText("update-tab-dialog-text"), QStringLiteral("GeoIP.dat  0.5 KB\nGeoSite.dat  1.0 MB"));
  EXPECT_TRUE(installs.isEmpty());
}

TEST_F(UpdateTabTest, AGeoServiceThatCannotBeReachedReportsAFailureAndFreesTheRow) {
  geoDataFails = true;
  build();
  tab->checkGeoDataUpdates();
  test::drainEvents();
  EXPECT_FALSE(tab->checkingGeoData());
  EXPECT_EQ(dialogText("update-tab-dialog-title"), QStringLiteral("GEO data check failed"));
  EXPECT_EQ(dialogText("update-tab-dialog-text"), QStringLiteral("geo service unavailable"));
  press("update-tab-dialog-confirm");
  geoDataFails = false;
  tab->checkGeoDataUpdates();
  // The list was empty until now, so a size of 1 also shows that the first attempt stopped before
  // it reached the check.
  EXPECT_EQ(checks.size(), 1) << "a later check runs";
}

TEST_F(UpdateTabTest, GeoDataUpdateAsksThenFollowsTheInstallToItsEnd) {
  build();
  GeoDataUpdateCheck found;
  found.files = {geoFile("GeoIP.dat", 512, true), geoFile("GeoSite.dat", 900, false)};
  // The check names two files but marks one for update, and the question to the user lists just
  // that one.
  found.updates = {found.files[0]};
  found.updateAvailable = true;
  // Declining installs nothing.
  tab->checkGeoDataUpdates();
  checks.last().complete(found);
  test::drainEvents();
  EXPECT_EQ(dialogText("update-tab-dialog-title"), QStringLiteral("GEO data update available"));
  EXPECT_EQ(dialogText("update-tab-dialog-text"), QStringLiteral("GeoIP.dat"));
  press("update-tab-dialog-cancel");
  EXPECT_EQ(topDialog(), nullptr);
  EXPECT_TRUE(installs.isEmpty());

  struct Ending {
    const char* name;
    std::optional<GeoDataUpdateStatus> result;  // none: the install call fails
    const char* title;
    const char* text;
  };
  // The second case differs from success by its error text, not by its flags. The blanks around
  // that text must be trimmed before it is shown.
  const Ending endings[] = {
      {"complete", GeoDataUpdateStatus{false, true, QStringLiteral("GeoIP.dat"), 10, 10, std::nullopt},
       "GEO data update complete", "Applies after reconnecting"},
      {"failed", GeoDataUpdateStatus{false, true, QString(), 0, 0, QStringLiteral(" checksum mismatch ")},
       "GEO data update failed", "checksum mismatch"},
      {"call failed", std::nullopt, "GEO data update failed", "no data folder"},
  };
  for (const Ending& e : endings) {
    tab->checkGeoDataUpdates();
    checks.last().complete(found);
    test::drainEvents();
    press("update-tab-dialog-confirm");
    // The distance from the first case gives 0, 1, 2, so 1, 2, 3 installs are expected. The
    // declined round before the loop has added none.
    ASSERT_EQ(installs.size(), qsizetype(&e - endings) + 1) << e.name;
    auto* dialog = qobject_cast<GeoDataUpdateDialog*>(topDialog());
    ASSERT_NE(dialog, nullptr) << e.name;
    EXPECT_EQ(dialog->title(), QStringLiteral("Updating GEO data"));
    EXPECT_EQ(dialog->text(), QStringLiteral("GEOIP / GEOSITE"));
    // With a total of 0 there is nothing to divide by, so the name stands alone. A QProgressBar
    // whose maximum is 0 shows a busy indicator.
    status({true, false, QStringLiteral("GeoIP.dat"), 100, 0, std::nullopt});
    EXPECT_EQ(dialog->text(), QStringLiteral("GeoIP.dat")) << "no total, no percentage";
    EXPECT_EQ(dialog->findChild<QProgressBar*>()->maximum(), 0) << "a moving bar";
    // 50 of 200 is 25%.
    status({true, false, QStringLiteral("GeoIP.dat"), 50, 200, std::nullopt});
    EXPECT_EQ(dialog->text(), QStringLiteral("GeoIP.dat  25%"));
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("geo-data-close"))->isVisible());
    escape();
    ASSERT_EQ(topDialog(), dialog) << "the running install cannot be closed";
    if (e.result)
      installResults.last().complete(*e.result);
    else
      installResults.last().fail(std::make_exception_ptr(std::runtime_error("no data folder")));
    test::drainEvents();
    // The same dialog turns from progress into result once the install result arrives; no final
    // status is sent to the listeners.
    EXPECT_EQ(dialog->title(), QString::fromUtf8(e.title)) << e.name;
    EXPECT_EQ(dialog->text(), QString::fromUtf8(e.text)) << e.name;
    press("geo-data-close");
    EXPECT_EQ(topDialog(), nullptr) << e.name;
  }
}

TEST_F(UpdateTabTest, ScreenshotsInThreeLanguages) {
  build();
  GeoDataUpdateCheck found;
  found.files = {geoFile("GeoIP.dat", 5242880, true), geoFile("GeoSite.dat", 2097152, true)};
  found.updates = found.files;
  found.updateAvailable = true;
  // Language and text direction are set separately, since Arabic also needs the page mirrored.
  // Each pass closes its dialogs, so the next language starts from the bare page.
  for (const char* code : {"en", "zh", "ar"}) {
    const QString lang = QString::fromLatin1(code);
    DesktopLocaleScope::set(&window, lang);
    test::setLanguageDirection(window, lang);
    tab->rebuild();
    shoot(QStringLiteral("settings_update_section_%1").arg(lang));
    tab->checkGeoDataUpdates();
    checks.last().complete(found);
    test::drainEvents();
    shoot(QStringLiteral("settings_geo_confirm_%1").arg(lang));
    press("update-tab-dialog-confirm");
    status({true, false, QStringLiteral("GeoSite.dat"), 1048576, 2097152, std::nullopt});
    shoot(QStringLiteral("settings_geo_running_%1").arg(lang));
    // The install ends with an error here, to picture the failed dialog; the next round installs
    // again without one for the success picture.
    installResults.last().complete(
        {false, true, QString(), 0, 0, QStringLiteral("GeoSite.dat: checksum mismatch")});
    test::drainEvents();
    shoot(QStringLiteral("settings_geo_failed_%1").arg(lang));
    press("geo-data-close");
    tab->checkGeoDataUpdates();
    checks.last().complete(found);
    test::drainEvents();
    press("update-tab-dialog-confirm");
    installResults.last().complete({false, true, QString(), 0, 0, std::nullopt});
    test::drainEvents();
    shoot(QStringLiteral("settings_geo_complete_%1").arg(lang));
    press("geo-data-close");
    GeoDataUpdateCheck current;
    current.files = {geoFile("GeoIP.dat", 5242880, false), geoFile("GeoSite.dat", 2097152, false)};
    tab->checkGeoDataUpdates();
    checks.last().complete(current);
    test::drainEvents();
    shoot(QStringLiteral("settings_geo_up_to_date_%1").arg(lang));
    press("update-tab-dialog-confirm");
  }
}

}  // namespace
}  // namespace zelk
