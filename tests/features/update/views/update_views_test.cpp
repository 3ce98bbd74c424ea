#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/base/iso_time.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/update/services/update_manager.h"
#include "features/update/views/automatic_update_check_view.h"
#include "features/update/views/update_dialog.h"
#include "tests/features/update/support/fake_updater.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"

namespace zelk {
namespace {

using test::FakeUpdater;
using test::release;

TEST(UpdateViewTexts, ReleaseNotesAndTimeLeft) {
  EXPECT_EQ(updateReleaseNoteLines(QStringLiteral("- fix\n\n * speed \nnote")),
            (QStringList{QStringLiteral("fix"), QStringLiteral("speed"), QStringLiteral("note")}));
  struct EtaCase {
    std::int64_t received, total, speed;
    const char* shown;
  };
  const EtaCase cases[] = {{0, 125, 1, "2m 5s"}, {0, 59, 1, "59s"}, {0, 3725, 1, "62m 5s"},
                           {0, 100, 0, "—"},     {0, 0, 5, "—"},    {200, 100, 5, "0s"}};
  for (const EtaCase& c : cases) {
    const UpdateProgress progress{UpdatePhase::downloading, c.received, c.total, c.speed, std::nullopt};
    EXPECT_EQ(updateTimeLeft(progress), QString::fromUtf8(c.shown)) << c.total << "/" << c.speed;
  }
}

struct ProgressCase {
  const char* name;
  UpdateProgress progress;
  const char* title;
  const char* detail;
  bool bar, failedButtons, runningButtons, doneLine;
};

TEST(DownloadProgressScreenTest, EachPhaseShowsItsTitleDetailAndButtons) {
  const ProgressCase cases[] = {
      {"starting", UpdateProgress::starting(), "准备下载...", "0.0%", true, false, true, false},
      {"downloading",
       {UpdatePhase::downloading, 512, 2048, 1024, std::nullopt},
       "正在下载 v2",
       "25.0%",
       true,
       false,
       true,
       false},
      {"no total",
       {UpdatePhase::downloading, 5000, 0, 0, std::nullopt},
       "正在下载 v2",
       "0.0%",
       true,
       false,
       true,
       false},
      {"verifying",
       {UpdatePhase::verifying, 10, 10, 0, std::nullopt},
       "校验中...",
       "100.0%",
       true,
       false,
       true,
       false},
      {"installing", UpdateProgress::installing(), "准备安装", "准备启动安装程序...", true, false, false,
       true},
      {"done",
       {UpdatePhase::done, 10, 10, 0, std::nullopt},
       "下载完成",
       "准备启动安装程序...",
       true,
       false,
       false,
       true},
      {"failed", UpdateProgress::failed(QStringLiteral("SHA256 校验失败，请重新下载")), "下载失败",
       "SHA256 校验失败，请重新下载", false, true, false, false},
      {"failed without text",
       {UpdatePhase::failed, 0, 0, 0, std::nullopt},
       "下载失败",
       "未知错误",
       false,
       true,
       false,
       false},
  };
  UpdateInfo info = release("2");
  info.format = PackageFormat::linuxTarGz;
  for (const ProgressCase& c : cases) {
    QWidget window;
    new QVBoxLayout(&window);
    auto* screen = new DownloadProgressScreen(info, {}, &window);
    window.layout()->addWidget(screen);
    window.show();
    screen->setProgress(c.progress);
    EXPECT_EQ(screen->title(), QString::fromUtf8(c.title)) << c.name;
    EXPECT_EQ(screen->detail(), QString::fromUtf8(c.detail)) << c.name;
    const auto visible = [&](const char* name) {
      auto* button = screen->findChild<QPushButton*>(QString::fromLatin1(name));
      return button != nullptr && button->isVisible();
    };
    EXPECT_EQ(visible("update-retry"), c.failedButtons) << c.name;
    EXPECT_EQ(visible("update-close"), c.failedButtons) << c.name;
    EXPECT_EQ(visible("update-cancel"), c.runningButtons) << c.name;
    EXPECT_EQ(visible("update-background"), c.runningButtons) << c.name;
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("update-progress-bar"))->isVisible(), c.bar)
        << c.name;
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("update-done-line"))->isVisible(), c.doneLine)
        << c.name;
  }
  DownloadProgressScreen screen(info, {});
  screen.setProgress({UpdatePhase::downloading, 5000, 0, 0, std::nullopt});
  EXPECT_EQ(screen.metrics(), (QStringList{"4.9 KB", "0 B", "—", "—"}));
  screen.setProgress({UpdatePhase::downloading, 1048576, 3 * 1048576, 1048576, std::nullopt});
  EXPECT_EQ(screen.metrics(), (QStringList{"1.0 MB", "3.0 MB", "1.0 MB/s", "2s"}));
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("update-progress-hint"))->text(),
            QStringLiteral("下载完成后将自动安装新版本，应用会自动重启"));
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("update-done-line"))->text(),
            QStringLiteral("✅ 新版本已安装，应用将自动重启"));
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    window.resize(900, 760);
    new QVBoxLayout(&window);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  UpdateDialogEnvironment environment() {
    return {[this] { return downloadPage; },
            [this](const QUrl& url) {
              opened.append(url);
              return true;
            }};
  }
  SharedResult<> show(const UpdateInfo& info) {
    SharedResult<> shown = showUpdateDialog(&window, manager, info, environment());
    test::drainEvents();
    return shown;
  }
  UpdateDialog* dialog() const {
    const auto hosts = ModalDialogHost::openIn(&window);
    return hosts.isEmpty() ? nullptr : qobject_cast<UpdateDialog*>(hosts.last()->dialog());
  }
  ModalDialogHost* host() const {
    const auto hosts = ModalDialogHost::openIn(&window);
    return hosts.isEmpty() ? nullptr : hosts.last();
  }
  void click(const char* name) {
    auto* button = dialog()->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isVisible()) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    test::drainEvents();
  }
  bool hasButton(const char* name) const {
    auto* button = dialog()->findChild<QPushButton*>(QString::fromLatin1(name));
    return button != nullptr && button->isVisible();
  }
  void escape() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(host(), &press);
    test::drainEvents();
  }
  void clickBackdrop() {
    QTest::mouseClick(host(), Qt::LeftButton, {}, QPoint(5, 5));
    test::drainEvents();
  }
  void shoot(const QString& name) {
    test::drainEvents();
    test::checkedScreenshot(window, name);
  }

  QWidget window;
  FakeUpdater updater;
  QStringList hooks;
  UpdateManager manager{updater,
                        [this](const UpdateInfo&) {
                          hooks.append(QStringLiteral("before"));
                          return SharedResult<>::completed();
                        },
                        [this] {
                          hooks.append(QStringLiteral("after"));
                          return SharedResult<>::completed();
                        }};
  QString downloadPage;
  QList<QUrl> opened;
};

TEST_F(UpdateDialogTest, OfferClosesOnlyByItsButtonsAndEscapeAndOpensOnce) {
  UpdateInfo info = release("2");
  info.currentVersion = QStringLiteral("1.0.454");
  SharedResult<> shown = show(info);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_TRUE(manager.dialogOpen());
  EXPECT_TRUE(manager.offeredIdentities().contains(UpdateManager::identity(info)));
  EXPECT_EQ(dialog()->offering()->title(), QStringLiteral("发现新版本"));
  SharedResult<> second = show(release("3"));
  EXPECT_TRUE(second.isDone()) << "a second dialog shows nothing";
  EXPECT_EQ(ModalDialogHost::openIn(&window).size(), 1);

  clickBackdrop();
  EXPECT_NE(dialog(), nullptr) << "a click outside does not close it";
  // The download page is opened only when it is an https address.
  for (const char* page : {"", "file:///etc/passwd", "https://zelk.example/download"}) {
    downloadPage = QString::fromLatin1(page);
    click("update-release-notes");
  }
  EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://zelk.example/download"))}));
  EXPECT_NE(dialog(), nullptr) << "the notes leave the dialog open";
  escape();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(shown.isDone());
  EXPECT_FALSE(manager.dialogOpen());
  EXPECT_TRUE(updater.downloads.isEmpty()) << "later starts nothing";
}

TEST_F(UpdateDialogTest, AForcedUpdateHasNoLaterAndRefusesEscape) {
  UpdateInfo info = release("2");
  info.forceUpdate = true;
  SharedResult<> shown = show(info);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->offering()->title(), QStringLiteral("必须升级"));
  EXPECT_FALSE(hasButton("update-later"));
  escape();
  clickBackdrop();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_FALSE(shown.isDone());
}

TEST_F(UpdateDialogTest, UpdateFollowsTheDownloadThroughFailureRetryAndCancel) {
  const UpdateInfo info = release("2");
  show(info);
  click("update-start");
  ASSERT_TRUE(dialog()->showsProgress());
  ASSERT_EQ(updater.downloads.size(), 1);
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("准备下载..."));
  updater.sinks[0]({UpdatePhase::downloading, 5, 10, 4, std::nullopt});
  test::drainEvents();
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("正在下载 v2"));
  EXPECT_EQ(dialog()->progressScreen()->detail(), QStringLiteral("50.0%"));
  updater.downloads[0].fail(
      std::make_exception_ptr(UpdateError(QStringLiteral("安装包大小不符，请重新下载"))));
  test::drainEvents();
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("下载失败"));
  EXPECT_EQ(dialog()->progressScreen()->detail(), QStringLiteral("安装包大小不符，请重新下载"));
  EXPECT_TRUE(hooks.isEmpty()) << "a failed download never reaches the hooks";

  click("update-retry");
  ASSERT_EQ(updater.downloads.size(), 2) << "retry downloads again";
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("准备下载..."));
  click("update-cancel");
  EXPECT_EQ(dialog(), nullptr);
  updater.downloads[1].fail(std::make_exception_ptr(UpdateError(QStringLiteral("cancelled"))));
  test::drainEvents();
  EXPECT_FALSE(manager.hasActiveTask()) << "the cancel returns the manager to idle";
  EXPECT_FALSE(manager.progressFor(info).has_value());
}

TEST_F(UpdateDialogTest, APreparedOlderReleaseIsShownAndInstalledFromTheOffer) {
  const UpdateInfo older = release("2");
  SharedResult<QString> downloading = manager.download(older);
  updater.downloads[0].complete(QStringLiteral("/tmp/zelk-x/Zelk-Setup.tar.gz"));
  test::drainEvents();
  ASSERT_TRUE(manager.isPrepared(older));
  show(release("3"));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->offering()->title(), QStringLiteral("新版本已下载"));
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("update-offer-versions"))->text(),
            QStringLiteral("Zelk  → 2"));
  click("update-start");
  EXPECT_EQ(updater.downloads.size(), 1) << "the prepared file is used";
  ASSERT_EQ(updater.verifies.size(), 1);
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("校验中..."));
  updater.verifies[0].complete();
  test::drainEvents();
  EXPECT_EQ(hooks, QStringList{"before"});
  EXPECT_EQ(dialog()->progressScreen()->title(), QStringLiteral("准备安装"));
  EXPECT_FALSE(hasButton("update-cancel"));
  EXPECT_EQ(updater.installed, QStringList{"/tmp/zelk-x/Zelk-Setup.tar.gz"});
}

TEST_F(UpdateDialogTest, AutomaticCheckOffersAFoundReleaseOnceAfterActivation) {
  FakeClock clock;
  bool visible = true;
  AutomaticUpdateCheck::Environment env;
  env.manager = &manager;
  env.clock = &clock;
  env.autoCheck = [] { return true; };
  env.autoDownload = [] { return false; };
  env.windowVisible = [&visible] { return SharedResult<bool>::completed(visible); };
  env.dialog = environment();
  SharedResult<> frame;
  env.firstFrame = [&frame] { return frame; };
  auto* view = new AutomaticUpdateCheck(env, new QWidget, &window);
  window.layout()->addWidget(view);
  EXPECT_TRUE(updater.checks.isEmpty()) << "nothing before the first frame";
  frame.complete();
  test::drainEvents();
  ASSERT_EQ(updater.checks.size(), 1);
  visible = false;
  updater.checks[0].complete(release("2"));
  test::drainEvents();
  EXPECT_EQ(dialog(), nullptr) << "a hidden window keeps the offer";
  visible = true;
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(view, &activate);
  test::drainEvents();
  EXPECT_EQ(updater.checks.size(), 1) << "the kept offer needs no request";
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->offering()->title(), QStringLiteral("发现新版本"));
}

TEST_F(UpdateDialogTest, ScreenshotsInThreeLanguages) {
  UpdateInfo plain = release("1.0.460");
  plain.currentVersion = QStringLiteral("1.0.454");
  plain.sizeBytes = 157286400;
  plain.format = PackageFormat::linuxTarGz;
  plain.releasedAt = parseIsoTime(QStringLiteral("2026-12-10T08:00:00Z"));
  UpdateInfo forced = plain;
  forced.forceUpdate = true;
  UpdateInfo noted = plain;
  noted.releaseNotes =
      QStringLiteral("- Faster node tests\n* Fixed the tray icon on Wayland\n\nNew Arabic texts");
  const struct {
    const char* name;
    UpdateProgress progress;
  } faces[] = {
      {"downloading", {UpdatePhase::downloading, 52428800, 157286400, 3145728, std::nullopt}},
      {"verifying", {UpdatePhase::verifying, 157286400, 157286400, 0, std::nullopt}},
      {"failed", UpdateProgress::failed(QStringLiteral("SHA256 校验失败，请重新下载"))},
      {"installing", UpdateProgress::installing()},
  };
  for (const char* code : {"en", "zh", "ar"}) {
    const QString lang = QString::fromLatin1(code);
    DesktopLocaleScope::set(&window, lang);
    test::setLanguageDirection(window, lang);
    for (const auto& [name, info] : {std::pair{"plain", plain}, std::pair{"forced", forced}}) {
      show(info);
      shoot(QStringLiteral("update_offer_%1_%2").arg(QString::fromLatin1(name), lang));
      host()->close();
      test::drainEvents();
    }
    FakeUpdater preparing;
    UpdateManager prepared(preparing, {}, {});
    SharedResult<QString> downloading = prepared.download(noted);
    preparing.downloads[0].complete(QStringLiteral("/tmp/pkg"));
    test::drainEvents();
    showUpdateDialog(&window, prepared, noted, environment());
    test::drainEvents();
    shoot(QStringLiteral("update_offer_prepared_%1").arg(lang));
    host()->close();
    test::drainEvents();
    for (const auto& face : faces) {
      auto* frame = new QWidget;
      frame->setObjectName(QStringLiteral("update-dialog"));
      frame->setStyleSheet(modalDialogStyleSheet(frame->objectName()));
      frame->setMinimumWidth(480);
      auto* column = new QVBoxLayout(frame);
      column->setContentsMargins(28, 24, 28, 24);
      auto* screen = new DownloadProgressScreen(plain, {}, frame);
      screen->setProgress(face.progress);
      column->addWidget(screen);
      ModalDialogHost::open(&window, frame);
      shoot(QStringLiteral("update_progress_%1_%2").arg(QString::fromLatin1(face.name), lang));
      host()->close();
      test::drainEvents();
    }
  }
}

}  // namespace
}  // namespace zelk
