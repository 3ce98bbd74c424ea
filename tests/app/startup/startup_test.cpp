#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "app/lifecycle/app_lifecycle.h"
#include "app/shell/tarno_app.h"
#include "app/startup/app_startup.h"
#include "core/i18n/ui_language.h"
#include "app/startup/desktop_startup.h"
#include "core/i18n/app_i18n.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_frame.h"
#include "core/storage/box_store.h"
#include "tests/app/startup/startup_fixture.h"

namespace zelk {
namespace {

using test::StartupFixture;

class StartupTest : public StartupFixture {
 protected:
  std::unique_ptr<DesktopStartup> makeView() {
    auto view = std::make_unique<DesktopStartup>(
        [this] {
          ++initializerRuns;
          return _initializeApplication(environment);
        },
        [this] { return showStartupFailureWindow(environment); }, clock);
    view->resize(440, 260);
    return view;
  }
  void failAtLanguage() {
    configure = [this](ServiceContainer& c) {
      if (!languageFails) return;
      c.registerFactory<UiLanguage>([](ServiceContainer&) -> std::unique_ptr<UiLanguage> {
        throw std::runtime_error("the language cannot be read");
      });
    };
  }
  void storeSetting(const char* key, bool value) {
    BoxStore::instance().setFolder(documents);
    const SharedResult<std::shared_ptr<Box>> opening = BoxStore::instance().open(QStringLiteral("settings"));
    ASSERT_TRUE(test::settle(opening));
    const std::shared_ptr<Box> box = opening.get();
    test::settle(box->put(key, BoxValue(value)));
  }

  int initializerRuns = 0;
  bool languageFails = true;
};

TEST_F(StartupTest, ANormalStartLogsEveryStepInOrderAndShowsTheSizedWindow) {
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return logged("startup", "window activation completed"); }));

  const QStringList expected = {
      "diagnostics started",           "local storage started",           "local storage completed",
      "system proxy recovery started", "system proxy recovery completed", "desktop services started",
      "automatic connection started",  "window configuration started",    "primary display started",
      "primary display completed",     "window configuration completed",  "tray initialization started",
      "traffic recorder started",      "traffic recorder completed",      "network sharing started",
      "network sharing completed",     "tray initialization completed",   "window activation started",
      "window activation completed"};
  QStringList seen;
  for (const QString& line : logLines("startup")) {
    if (expected.contains(line)) seen << line;
  }
  // The diagnostics and the automatic connection end on their own time.
  seen.removeAll("diagnostics completed");
  EXPECT_EQ(seen, expected);

  EXPECT_TRUE(view->hasResult());
  ASSERT_TRUE(window.options.has_value());
  EXPECT_EQ(window.options->size, QSizeF(1440, 920));
  EXPECT_TRUE(window.options->titleBarHidden);
  EXPECT_EQ(window.options->title, QStringLiteral("Zelk"));
  EXPECT_EQ(window.options->backgroundColor, QColor::fromRgba(0xFF05070D));
  EXPECT_FALSE(window.fullScreen);
  EXPECT_FALSE(window.maximizable);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.preventClose);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(AdaptiveDesktopWindow::instance().isStarted());
  EXPECT_EQ(launch.name(), QStringLiteral("Zelk"));
  EXPECT_EQ(launch.command(), QStringLiteral("\"/opt/zelk/Zelk\""));
  EXPECT_EQ(systemProxy->calls, QStringList{"recoverStaleProxy"});
  // The window is drawn once before it is shown.
  EXPECT_LT(window.calls.indexOf("waitForFrame"), window.calls.indexOf("show"));
  EXPECT_NE(appLifecycle(), nullptr);
}

TEST_F(StartupTest, AnInitializerFailureShowsTheFailureViewAndRetryStartsAFreshContainer) {
  failAtLanguage();
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return logged("startup", "startup error window completed"); }));

  EXPECT_TRUE(view->isFailed());
  EXPECT_EQ(view->statusText()->text(), QStringLiteral("Zelk could not start. Please retry."));
  EXPECT_FALSE(view->retryButton()->isHidden());
  EXPECT_TRUE(view->moveAsideButton()->isHidden()) << "no box file is to blame";
  EXPECT_TRUE(logged("startup", "the language cannot be read"));
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_FALSE(*containers[0]) << "the failed start disposes its container";
  ASSERT_TRUE(window.options.has_value());
  EXPECT_EQ(window.options->size, QSizeF(440, 260));
  EXPECT_FALSE(window.options->titleBarHidden) << "the failure window keeps the system title bar";
  EXPECT_FALSE(window.preventClose) << "closing the failure window closes the program";
  EXPECT_FALSE(AdaptiveDesktopWindow::instance().isStarted());
  EXPECT_FALSE(logged("startup", "primary display started"));
  EXPECT_EQ(readyCalls, 1);

  languageFails = false;
  view->retryButton()->click();
  ASSERT_TRUE(runUntil([&] { return logged("startup", "window activation completed"); }));
  EXPECT_EQ(initializerRuns, 2);
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_TRUE(*containers[1]);
  EXPECT_TRUE(view->hasResult());
  EXPECT_EQ(window.options->size, QSizeF(1440, 920));
  EXPECT_TRUE(window.options->titleBarHidden);
  EXPECT_EQ(logLines("startup").count("local storage started"), 2) << "the boxes are opened again";
  EXPECT_EQ(logLines("startup").count("diagnostics started"), 2);
  EXPECT_EQ(logLines("application").filter("Application started").size(), 1)
      << "diagnostics are installed once";
}

// A settings box whose frame has a good checksum but cannot be decoded: the
// failure names the file, and the view offers to set it aside and start with
// an empty box, keeping the old bytes beside it.
TEST_F(StartupTest, AnUnreadableBoxIsNamedAndCanBeSetAsideFromTheFailureView) {
  std::string bad("\x0c\x00\x00\x00\x01\x01k\x0d", 8);  // an unknown value tag
  const std::uint32_t crc = BoxFrame::crc32(bad);
  for (int i = 0; i < 4; ++i) bad.push_back(static_cast<char>(crc >> (8 * i)));
  const QString file = documents + QStringLiteral("/settings.box");
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(bad.data(), qint64(bad.size()));
  out.close();
  AppI18n::setActiveLanguage(QStringLiteral("en"));

  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return view->isFailed(); }));
  EXPECT_EQ(view->unreadableBox(), file);
  EXPECT_TRUE(view->statusText()->text().contains(QLatin1String("The file settings.box is damaged")))
      << view->statusText()->text().toStdString();
  EXPECT_FALSE(view->moveAsideButton()->isHidden());
  EXPECT_EQ(view->moveAsideButton()->accessibleName(), QStringLiteral("Move it aside and start empty"));
  EXPECT_TRUE(logged("startup", QStringLiteral("box file ") + file + QStringLiteral(" cannot be read")));

  view->moveAsideButton()->click();
  ASSERT_TRUE(runUntil([&] { return view->hasResult(); }));
  const QStringList moved =
      QDir(documents).entryList({QStringLiteral("settings.box.corrupt-*")}, QDir::Files);
  ASSERT_EQ(moved.size(), 1);
  QFile kept(documents + QLatin1Char('/') + moved[0]);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray(bad.data(), qsizetype(bad.size())));
  EXPECT_TRUE(BoxStore::instance().isOpen(QStringLiteral("settings")));
  EXPECT_TRUE(logged("startup", QStringLiteral("Moved the unreadable box file ") + file));
  EXPECT_TRUE(view->unreadableBox().isEmpty());
}

TEST_F(StartupTest, TheFreshInstallFlagKeepsItsFirstAnswerThroughARetry) {
  failAtLanguage();
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return view->isFailed(); }));
  EXPECT_EQ(freshInstallFlag(), std::optional<bool>(true));
  EXPECT_TRUE(QFile::exists(documents + "/settings.box"));
  languageFails = false;
  view->retryButton()->click();
  ASSERT_TRUE(runUntil([&] { return view->hasResult(); }));
  EXPECT_EQ(freshInstallFlag(), std::optional<bool>(true));
  // The onboarding mark of a fresh install.
  EXPECT_EQ(BoxStore::instance().box("settings")->get(AppStorage::kFreeOnboarding)->asString(),
            QStringLiteral("pending"));
}

TEST_F(StartupTest, ADocumentsFolderThatCannotBeHadFailsTheStartWithoutAContainer) {
  const QString notAFolder = documents + "/taken";
  QFile file(notAFolder);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  struct Case {
    const char* name;
    std::function<QString()> folder;
  } cases[] = {
      {"the folder cannot be created", []() -> QString { throw std::runtime_error("Cannot create folder"); }},
      {"a file stands where the folder should be", [notAFolder] { return notAFolder; }},
  };
  for (const Case& c : cases) {
    environment.documentsFolder = c.folder;
    SharedResult<DesktopStartupResult> start = _initializeApplication(environment);
    ASSERT_TRUE(test::settle(start)) << c.name;
    EXPECT_TRUE(start.isFailed()) << c.name;
    EXPECT_TRUE(containers.empty()) << c.name;
  }
}

TEST_F(StartupTest, AnExistingBoxMeansNoFreshInstall) {
  QFile file(documents + "/subscriptions.box");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  auto result = _initializeApplication(environment);
  ASSERT_TRUE(test::settle(result));
  ASSERT_FALSE(result.isFailed());
  EXPECT_EQ(freshInstallFlag(), std::optional<bool>(false));
  EXPECT_EQ(BoxStore::instance().box("settings")->get(AppStorage::kFreeOnboarding)->asString(),
            QStringLiteral("complete"));
  delete result.get().applicationView.data();
}

// The window goes last in the ordered shut-down, after the services: its
// content must be gone before them, so that a late event (the window losing
// focus as it hides, on a busy machine after the services ended) reaches no
// service that has ended.
TEST_F(StartupTest, TheApplicationContentGoesBeforeItsServices) {
  auto result = _initializeApplication(environment);
  ASSERT_TRUE(test::settle(result));
  ASSERT_FALSE(result.isFailed());
  QPointer<ApplicationView> view = result.get().applicationView;
  ASSERT_FALSE(view.isNull());
  QPointer<TarnoApp> content = view->root();
  ASSERT_FALSE(content.isNull());
  // Made last, so disposed first: it sees what is left as the services start to go.
  struct Witness {
    QPointer<TarnoApp> content;
    bool* contentLeft;
    ~Witness() { *contentLeft = !content.isNull(); }
  };
  bool contentLeft = true;
  view->services()->set(std::make_unique<Witness>(Witness{content, &contentLeft}));
  view->services()->dispose();
  EXPECT_FALSE(contentLeft) << "the content was still there when the services ended";
  EXPECT_TRUE(content.isNull());
  EXPECT_EQ(view->root(), nullptr);
  // Late changes of the application's state reach nothing.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  delete view.data();
}

// An installer or an administrator may write the program's configuration
// before the first start: that alone still offers the first-use onboarding.
// One process per row: the start-up keeps its first answer for the process.
struct SettingsBeforeFirstStart {
  const char* name;
  std::vector<std::pair<const char*, QString>> settings;
  bool fresh;
};

class FreshInstallTest : public StartupTest, public ::testing::WithParamInterface<SettingsBeforeFirstStart> {};

TEST_P(FreshInstallTest, SettingsOfConfigurationAloneAreStillAFreshInstall) {
  {
    BoxStore writer;
    writer.setFolder(documents);
    auto opening = writer.open(QStringLiteral("settings"));
    ASSERT_TRUE(test::settle(opening));
    std::vector<std::pair<BoxKey, BoxValue>> entries;
    for (const auto& [key, value] : GetParam().settings) entries.emplace_back(key, BoxValue(value));
    auto writing = opening.get()->putMany(std::move(entries));
    ASSERT_TRUE(test::settle(writing));
    auto closing = writer.closeAll();
    ASSERT_TRUE(test::settle(closing));
  }
  auto result = _initializeApplication(environment);
  ASSERT_TRUE(test::settle(result));
  ASSERT_FALSE(result.isFailed());
  EXPECT_EQ(freshInstallFlag(), std::optional<bool>(GetParam().fresh));
  EXPECT_EQ(BoxStore::instance().box("settings")->get(AppStorage::kFreeOnboarding)->asString(),
            GetParam().fresh ? QStringLiteral("pending") : QStringLiteral("complete"));
  delete result.get().applicationView.data();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FreshInstallTest,
    ::testing::Values(
        SettingsBeforeFirstStart{"MakerKeyAndAShippedServiceTurnedOff",
                                 {{"free_subscriptions.key_id", QStringLiteral("k1")},
                                  {"maker_api_origin", QStringLiteral("https://api.example")},
                                  {"speed_test_cloudflare_origin", QString()}},
                                 true},
        SettingsBeforeFirstStart{"AChoiceOfTheUserBesideThem",
                                 {{"maker_api_origin", QStringLiteral("https://api.example")},
                                  {"locale", QStringLiteral("de")}},
                                 false},
        SettingsBeforeFirstStart{"ARecordOfTheFreeSubscriptionsUse",
                                 {{"free_subscriptions.catalog.v1", QStringLiteral("[]")}},
                                 false}),
    [](const ::testing::TestParamInfo<SettingsBeforeFirstStart>& info) { return std::string(info.param.name); });

TEST_F(StartupTest, AHangingWindowCallEndsTheWindowConfigurationButTheLaterStepsRun) {
  window.hang.insert("setMaximizable");
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return window.count("setMaximizable") == 1; }));
  clock.advance(Millis(2999));
  test::drainEvents();
  EXPECT_FALSE(logged("startup", "window configuration failed"));
  clock.advance(Millis(1));
  ASSERT_TRUE(runUntil([&] { return logged("startup", "window activation completed"); }));
  EXPECT_TRUE(logged(
      "startup", "window configuration failed: the window did not answer \"setMaximizable\" within 3000 ms"));
  EXPECT_EQ(window.count("setResizable"), 0) << "no call after the hanging one";
  EXPECT_EQ(window.count("show"), 0);
  EXPECT_TRUE(logged("startup", "tray initialization completed"));
}

TEST_F(StartupTest, ALateDisplayListGivesTheDefaultSize) {
  displays.hangPrimary = true;
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return displays.pendingPrimary.has_value(); }));
  clock.advance(Millis(2000));
  ASSERT_TRUE(runUntil([&] { return window.options.has_value(); }));
  EXPECT_TRUE(logged("startup", "primary display failed: timed out after 2000 ms"));
  EXPECT_EQ(window.options->size, QSizeF(1280, 720));
  // The late answer is ignored.
  displays.pendingPrimary->complete(test::display("late", {1920, 1080}));
  test::drainEvents();
  EXPECT_EQ(window.options->size, QSizeF(1280, 720));
}

struct MinimizedCase {
  const char* name;
  bool startMinimized;
  bool updated;
  bool readyActivated;
  bool shown;
  bool minimizedStep;
};

class StartMinimizedTest : public StartupTest, public ::testing::WithParamInterface<MinimizedCase> {};

TEST_P(StartMinimizedTest, ShowsOrMinimizesTheWindow) {
  const MinimizedCase& c = GetParam();
  storeSetting("start_minimized", c.startMinimized);
  if (c.updated) environment.arguments << "--updated";
  readyReply = c.readyActivated;
  auto view = makeView();
  ASSERT_TRUE(runUntil([&] { return logged("startup", "window activation completed"); }));
  EXPECT_EQ(window.visible, c.shown);
  EXPECT_EQ(logged("startup", "start minimized started"), c.minimizedStep);
  if (c.minimizedStep) {
    EXPECT_FALSE(window.skipTaskbar) << "minimized with its taskbar entry, not hidden to the tray";
    EXPECT_EQ(window.count("hide"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, StartMinimizedTest,
    ::testing::Values(MinimizedCase{"NormalStartShows", false, false, false, true, false},
                      MinimizedCase{"StartMinimizedStaysHidden", true, false, false, false, true},
                      MinimizedCase{"UpdatedCancelsStartMinimized", true, true, false, true, false},
                      MinimizedCase{"UpdatedWithoutStartMinimizedShows", false, true, false, true, false},
                      MinimizedCase{"AnEarlyActivationShowsAMinimizedStart", true, false, true, true, true}),
    [](const ::testing::TestParamInfo<MinimizedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk
