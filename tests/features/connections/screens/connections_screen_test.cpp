#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connections/screens/connections_screen.h"
#include "features/connections/services/connections_csv.h"
#include "features/connections/views/connections_table.h"
#include "tests/support/language_direction.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

class IdleScanner final : public ProcessScanner {
 public:
  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    return SharedResult<std::vector<RunningProcess>>::completed({});
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override {
    return SharedResult<std::vector<InstalledApp>>::completed({});
  }
  SharedResult<IconMap> iconsForExecutables(QStringList) override {
    return SharedResult<IconMap>::completed({});
  }
};

Json row(const char* id, const char* host, const char* outbound, const char* process, std::int64_t down,
         const char* start = "2027-01-15T07:30:00Z") {
  return Json{{"id", id},
              {"upload", down / 3},
              {"download", down},
              {"start", start},
              {"chains", outbound[0] ? Json::array({outbound}) : Json::array()},
              {"rule", outbound == std::string("REJECT") ? "GeoSite" : "DomainSuffix"},
              {"metadata",
               {{"network", "tcp"},
                {"host", host},
                {"destinationIP", "203.0.113.7"},
                {"destinationPort", "443"},
                {"process", process},
                {"processId", 1000 + id[0]}}}};
}

class ConnectionsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    clock.setWallTime(WallTime(std::chrono::seconds(1'800'000'100)));
    window.resize(1180, 640);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    screen = new ConnectionsScreen(
        {poller, filtered, counts, paused, filter, service, traffic, &installed, clock}, &window);
    layout->addWidget(screen);
    NoticeHost::install(&window, clock);
  }

  void show() {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::drainEvents();
  }
  void settle() {
    clock.advance(Millis(1000));
    test::drainEvents();
  }
  static void shoot(QWidget& widget, const QString& name) {
    test::drainEvents();
    test::checkedScreenshot(widget, name);
  }
  void useSixRows() {
    const QString icon = test::sandboxRoot() + QStringLiteral("/app.png");
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(0x3B, 0x82, 0xF6));
    image.save(icon);
    installed.set(AsyncValue<std::vector<InstalledApp>>::data(
        {{"Browser", "/usr/bin/browser", "browser", icon, "Example"}}));
    answer =
        Json{{"downloadTotal", 5LL * 1024 * 1024 * 1024},
             {"uploadTotal", 1},
             {"connections",
              {row("a", "video.example.com", "Tokyo 01", "browser", 52 * 1048576),
               row("b", "ads.tracker.test", "REJECT", "browser", 0),
               row("c", "api.example.org", "DIRECT", "mail", 2048), row("d", "", "Frankfurt", "", 900 * 1024),
               row("e", "cdn.example.net", "Tokyo 01", "updater", 3 * 1048576),
               row("f", "<b>bold</b>\u202Egnp.exe", "Tokyo 01", "tool\nname", 12)}}};
  }

  FakeClock clock;
  IdleScanner scanner;
  Json answer = Json{{"connections", Json::array()}};
  int fetches = 0;
  bool closeFails = false;
  QStringList closed;
  ConnectionsService service{ConnectionsController{
                                 .getConnections = [this]() -> QCoro::Task<QByteArray> {
                                   ++fetches;
                                   QByteArray text = QByteArray::fromStdString(answer.dump());
                                   co_return text;
                                 },
                                 .closeConnection = [this](QString id) -> QCoro::Task<> {
                                   if (closeFails) throw std::runtime_error("connection refused");
                                   closed << id;
                                   co_return;
                                 },
                                 .closeAllConnections = [this]() -> QCoro::Task<> {
                                   closed << QStringLiteral("*");
                                   co_return;
                                 },
                             },
                             scanner, clock};
  ConnectionsPaused paused;
  ConnectionsFilterState filter;
  ConnectionsPoller poller{[this] { return service.fetchSnapshot(); }, [this] { return paused.value(); },
                           clock};
  FilteredConnections filtered{poller, filter};
  ConnectionCountsState counts{poller};
  State<TrafficStats> traffic{TrafficStats{2048, 3 * 1048576}};
  State<AsyncValue<std::vector<InstalledApp>>> installed{AsyncValue<std::vector<InstalledApp>>::loading()};
  QWidget window;
  ConnectionsScreen* screen = nullptr;
};

template <typename T>
T* screenChild(QWidget& root, const char* name) {
  return root.findChild<T*>(QString::fromLatin1(name));
}

TEST_F(ConnectionsScreenTest, ScreenshotsInThreeLanguages) {
  useSixRows();
  show();
  settle();
  for (const char* language : {"en", "zh", "ar"}) {
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    settle();
    screen->table()->hoverRow(0);
    shoot(window, QStringLiteral("connections_rows_%1").arg(QString::fromLatin1(language)));
    paused.set(true);
    shoot(window, QStringLiteral("connections_paused_%1").arg(QString::fromLatin1(language)));
    paused.set(false);
    screen->confirmCloseAll(counts.value().total);
    shoot(window, QStringLiteral("connections_close_all_%1").arg(QString::fromLatin1(language)));
    ASSERT_EQ(ModalDialogHost::openIn(&window).size(), 1);
    QTest::mouseClick(ModalDialogHost::openIn(&window).last()->findChild<QPushButton*>("confirmation-cancel"),
                      Qt::LeftButton);
    test::drainEvents();
  }
  answer = Json{{"connections", Json::array()}};
  for (const char* language : {"en", "zh", "ar"}) {
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    settle();
    shoot(window, QStringLiteral("connections_empty_%1").arg(QString::fromLatin1(language)));
  }
  EXPECT_TRUE(closed.isEmpty());
}

TEST_F(ConnectionsScreenTest, ShowsTheSnapshotWithChipsAndSummary) {
  useSixRows();
  show();
  settle();
  EXPECT_EQ(screen->table()->model()->rowCount(), 6);
  EXPECT_EQ(screenChild<QPushButton>(window, "connections-chip-all")->text(), "All (6)");
  EXPECT_EQ(screenChild<QPushButton>(window, "connections-chip-proxy")->text(), "Proxy (4)");
  EXPECT_EQ(screenChild<QPushButton>(window, "connections-chip-blocked")->text(), "Blocked (1)");
  EXPECT_EQ(screenChild<QLabel>(window, "connections-summary")->text(),
            QString::fromUtf8("Active: 6 · Total traffic: 5.00 GB"));
  screen->searchField()->setText(QStringLiteral(" VIDEO "));
  EXPECT_EQ(screen->table()->model()->rowCount(), 1);
  EXPECT_EQ(screenChild<QPushButton>(window, "connections-chip-all")->text(), "All (6)");
  QTest::mouseClick(screenChild<QPushButton>(window, "connections-chip-direct"), Qt::LeftButton);
  EXPECT_EQ(filter.value(), (ConnectionsFilter{QStringLiteral(" VIDEO "), ConnectionFilter::direct}));
  EXPECT_EQ(screen->table()->model()->rowCount(), 0);
}

TEST_F(ConnectionsScreenTest, PauseStopsRequestsAndReadsResume) {
  show();
  settle();
  const int before = fetches;
  QTest::mouseClick(screenChild<ToolbarButton>(window, "connections-pause"), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(fetches, before);
  EXPECT_EQ(screenChild<ToolbarButton>(window, "connections-pause")->text(), "Resume");
  EXPECT_EQ(screenChild<QLabel>(window, "connections-status-text")->text(), "Paused");
}

TEST_F(ConnectionsScreenTest, CloseAllAsksWithTheTotalAndRefetchesAtOnce) {
  show();
  settle();
  screen->confirmCloseAll(0);
  EXPECT_TRUE(ModalDialogHost::openIn(&window).isEmpty());
  useSixRows();
  filter.set({QStringLiteral("video"), ConnectionFilter::all});
  settle();
  QTest::mouseClick(screenChild<ToolbarButton>(window, "connections-close-all"), Qt::LeftButton);
  test::drainEvents();
  ASSERT_EQ(ModalDialogHost::openIn(&window).size(), 1);
  EXPECT_TRUE(screenChild<QLabel>(window, "confirmation-message")->text().contains(QStringLiteral(" 6 ")));
  QTest::mouseClick(screenChild<QPushButton>(window, "confirmation-cancel"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_TRUE(closed.isEmpty());
  screen->confirmCloseAll(6);
  test::drainEvents();
  const int before = fetches;
  ASSERT_EQ(ModalDialogHost::openIn(&window).size(), 1);
  QTest::mouseClick(ModalDialogHost::openIn(&window).last()->findChild<QPushButton*>("confirmation-confirm"),
                    Qt::LeftButton);
  test::drainEvents();
  EXPECT_EQ(closed, QStringList{"*"});
  EXPECT_EQ(fetches, before + 1);
}

TEST_F(ConnectionsScreenTest, ExportsEverySnapshotConnectionAndReportsFailedCloses) {
  show();
  settle();
  screen->exportCsv();
  EXPECT_EQ(NoticeHost::of(screen)->currentText(), "No connections to export");
  useSixRows();
  filter.set({QStringLiteral("video"), ConnectionFilter::proxy});
  settle();
  screen->exportCsv();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), connectionsCsv(*poller.value(), clock.now()));
  NoticeHost::of(screen)->dismissCurrent();
  EXPECT_EQ(NoticeHost::of(screen)->currentText(), "Copied 6 connections to the clipboard");
  NoticeHost::of(screen)->dismissCurrent();
  closeFails = true;
  screen->closeOne(poller.value()->connections[0]);
  test::drainEvents();
  EXPECT_EQ(NoticeHost::of(screen)->currentText(), "Failed to close: connection refused");
}

}  // namespace
}  // namespace zelk
