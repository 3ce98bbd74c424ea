/*
 * Runs the deployment page in a window against a DeploymentService whose store is a string and
 * whose connections are fakes. A test calls start() to store servers and load them, then show() to
 * build the page, and finds widgets by object name. Commands sent by service->test() wait on gates
 * the test completes, so the page can be examined before, during and after an operation. The last
 * command released fails, so these operations end through the error path. Event-loop turns are
 * driven by hand, because long link tables are built and updated partly at once and partly in
 * later turns.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QAccessible>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "deployment_view_fixtures.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/ssh/deployment_ssh.h"
#include "features/deployment/views/deployment_screen.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using deploymenttest::makeLink;
using deploymenttest::readyServer;

// A connection whose commands wait until the test lets them fail.
class WaitingConnection final : public DeploymentConnection {
 public:
  // The copy kept here must share its outcome with the fixture's gate, since the test completes
  // that one and expects this wait to end.
  explicit WaitingConnection(SharedResult<> gate) : m_gate(std::move(gate)) {}
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    // The local copy lives in the coroutine frame, so the wait itself does not hang on the member.
    SharedResult<> gate = m_gate;
    co_await gate;
    throw DeploymentSSHError(QStringLiteral("Remote command failed (1): stopped"));
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:abc"); }

 private:
  SharedResult<> m_gate;
};

// Answers the first command with `answer` once `first` completes, then fails
// the next once `second` completes.
class SteppedConnection final : public DeploymentConnection {
 public:
  SteppedConnection(SharedResult<> first, SharedResult<> second, QString answer)
      : m_first(std::move(first)), m_second(std::move(second)), m_answer(std::move(answer)) {}
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    // The counter rises before the wait: the first call sees 0 and takes m_first, and later calls
    // take m_second.
    SharedResult<> gate = m_runs++ == 0 ? m_first : m_second;
    co_await gate;
    // m_runs is read again after the wait, so the commands must run one after another. With one
    // call started it is 1 and the answer is returned; had a second begun meanwhile it would be 2,
    // and the first would fail as well.
    if (m_runs == 1) co_return m_answer;
    throw DeploymentSSHError(QStringLiteral("Remote command failed (1): stopped"));
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:abc"); }

 private:
  SharedResult<> m_first;
  SharedResult<> m_second;
  QString m_answer;
  int m_runs = 0;
};

// Set secondGate and firstAnswer before an operation opens its connection, call start() before
// show(), and show() before find(). Completing gate lets the operation go on.
class DeploymentScreenTest : public ::testing::Test {
 protected:
  void start(std::vector<DeploymentServer> servers,
             std::optional<SharedResult<std::optional<QString>>> reading = {}) {
    // The servers go through the stored text form, so the service reads them as it would from a
    // store.
    m_text = QString::fromStdString(writeStoredDeploymentServers(servers));
    DeploymentServiceOptions options;
    // The fixture's fields are read when a connection opens, not when start() runs. A secondGate
    // set by then gives a connection that answers once before failing; without it the first
    // command fails.
    options.defaultOpener = [this](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
      if (secondGate) co_return std::make_shared<SteppedConnection>(gate, *secondGate, firstAnswer);
      co_return std::make_shared<WaitingConnection>(gate);
    };
    service = std::make_unique<DeploymentService>(
        [this, reading] {
          // Without a given reading, m_text is read at the time of the load, so a test can rewrite
          // it and call load() again to act as a changed store. A given reading can stay pending
          // to hold the page in its loading state.
          return reading ? *reading : SharedResult<std::optional<QString>>::completed(m_text);
        },
        [this](const QString& t) {
          m_text = t;
          return SharedResult<>::completed();
        },
        options);
    // The load is started and the event loop drained here, so with the default reading the servers
    // are in place before show() builds the page.
    service->load();
    test::drainEvents();
  }

  // Dereferences service, so start() must come first. The default size is wide enough for cards to
  // show the host column.
  DeploymentScreen* show(const QString& language = QStringLiteral("en"),
                         DeploymentScreenActions actions = {}) {
    return deploymenttest::showDeploymentPage(window, *service, language, std::move(actions), {1000, 700});
  }

  // Searches the whole widget tree below window and gives null when no widget has both the name
  // and the type. Tests use that null to tell that a row is not built yet.
  template <typename T = QWidget>
  T* find(const QString& name) {
    return window->findChild<T*>(name);
  }

  // Server a with 60 links, its card open with the later rows out of view,
  // above server b.
  std::pair<DeploymentServer, DeploymentServer> showManyLinks();

  // Null until the link's row is built, so callers that dereference it first let the table finish.
  QWidget* renameAction(const DeploymentLink& link) {
    return find(QStringLiteral("deployment-rename-link-") + link.id());
  }

  // Holds back the first command of a connection; with a WaitingConnection, completing it makes
  // the command fail.
  SharedResult<> gate;
  std::optional<SharedResult<>> secondGate;  // set: connections answer the first command
  QString firstAnswer = QStringLiteral("Debian 12");
  // The stored server list: loads read it, saves by the service replace it, and tests overwrite it
  // to stage a reload.
  QString m_text;
  std::unique_ptr<DeploymentService> service;
  // Members are destroyed in reverse order, so at teardown the window goes before the service its
  // page was built on.
  std::unique_ptr<QWidget> window;
};

// Fields not set here keep the values of readyServer(). A status such as "pending" therefore does
// not remove the public key; tests that need a server without one clear it themselves.
DeploymentServer server(const QString& id, const QString& host, const QString& status) {
  DeploymentServer s = readyServer();
  s.id = id;
  s.name = QStringLiteral("Server ") + id;
  s.host = host;
  s.status = status;
  return s;
}

DeploymentScreenActions withDialogs() {
  DeploymentScreenActions actions;
  actions.editServer = [](QWidget*, std::optional<DeploymentServer>) {};
  // Completes at once with no choice, so a call never leaves a link dialog pending.
  actions.chooseLink = [](QWidget*, const DeploymentServer&) {
    return SharedResult<std::optional<DeploymentLinkChoice>>::completed(std::nullopt);
  };
  return actions;
}

TEST_F(DeploymentScreenTest, BodyFollowsTheLoadState) {
  // Stays pending until the test fails it, which keeps the first load unfinished while the page is
  // examined.
  SharedResult<std::optional<QString>> reading;
  start({}, reading);
  show(QStringLiteral("en"), withDialogs());
  EXPECT_TRUE(find(QStringLiteral("deployment-loading"))->isVisible());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("deployment-add"))->isEnabled());

  // The exception's message is what the error label must show. Add stays disabled after the
  // failure too: without a loaded list there is nothing to add to.
  reading.fail(std::make_exception_ptr(std::runtime_error("store unreadable")));
  test::drainEvents();
  EXPECT_TRUE(find(QStringLiteral("deployment-load-error"))->isVisible());
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-load-error-text"))->text(), "store unreadable");
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("deployment-add"))->isEnabled());

  service.reset();
  window.reset();
  // An empty list that loads properly is a state of its own: the empty view shows and Add becomes
  // usable, unlike after a failed load.
  start({});
  show(QStringLiteral("en"), withDialogs());
  EXPECT_TRUE(find(QStringLiteral("deployment-empty"))->isVisible());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("deployment-add"))->isEnabled());
  EXPECT_FALSE(find(QStringLiteral("deployment-progress"))->isVisible());
}

std::pair<DeploymentServer, DeploymentServer> DeploymentScreenTest::showManyLinks() {
  DeploymentServer a = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  // Ports run from 20000 to 20059, so the port printed by a failing check tells which link it was.
  for (int i = 0; i < 60; ++i)
    a.links.push_back(makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 20000 + i));
  DeploymentServer b = server(QStringLiteral("b"), QStringLiteral("203.0.113.2"), QStringLiteral("ready"));
  start({a, b});
  show(QStringLiteral("en"), withDialogs())->toggle(QStringLiteral("a"));
  // Rows may still be waiting for later turns after toggle(); draining builds all 60 before a
  // caller looks them up.
  test::drainEvents();
  return {a, b};
}

// An operation starting or ending switches the rows on screen at once and the
// rows scrolled out of view within a few turns of the event loop; every row
// ends as the operation says.
TEST_F(DeploymentScreenTest, RowsOutOfViewFollowTheOperationSoonAfter) {
  const auto [a, b] = showManyLinks();
  const auto rename = [&](const DeploymentLink& link) { return renameAction(link); };
  const DeploymentLink& first = a.links.front();
  const DeploymentLink& last = a.links.back();
  // Checks the setup first: the first row must be on screen and the last scrolled out, or the test
  // would not cover both ways of updating. A widget scrolled out of view has an empty visible
  // region.
  ASSERT_FALSE(rename(first)->visibleRegion().isEmpty());
  ASSERT_TRUE(rename(last)->visibleRegion().isEmpty());
  EXPECT_TRUE(rename(last)->isEnabled());

  // The operation runs on b, so the rows of a can change only because the whole page is busy.
  SharedResult<> running = service->test(QStringLiteral("b"));
  ASSERT_TRUE(service->busyServerId().has_value());
  // No event has been processed since the operation began, so this passes only if rows on screen
  // are switched within the call itself.
  EXPECT_FALSE(rename(first)->isEnabled());
  test::drainEvents();
  for (const DeploymentLink& link : a.links) EXPECT_FALSE(rename(link)->isEnabled()) << link.port;

  // The command now fails, and the rows must be enabled again all the same: their state follows
  // the end of the operation, not its success.
  gate.complete();
  ASSERT_TRUE(test::settle(running));
  EXPECT_TRUE(rename(first)->isEnabled());
  test::drainEvents();
  for (const DeploymentLink& link : a.links) EXPECT_TRUE(rename(link)->isEnabled()) << link.port;
}

// Links that move while rows out of view are still taking the start of an
// operation (a reload mid-operation) end in the same state as the others.
TEST_F(DeploymentScreenTest, RowsMovedMidOperationFollowItToo) {
  auto [a, b] = showManyLinks();
  SharedResult<> running = service->test(QStringLiteral("b"));
  QCoreApplication::processEvents();  // the first rows out of view take it
  // The last ten links move up among those out of view that took it already.
  std::rotate(a.links.begin() + 30, a.links.end() - 10, a.links.end());
  // With 60 links the rotation puts links 50 to 59 at positions 30 to 39 and moves 30 to 49 down
  // to 40 to 59. Rows at different stages of the update are mixed, while the set of links stays
  // the same.
  m_text = QString::fromStdString(writeStoredDeploymentServers({a, b}));
  // The gate is still closed, so this reload happens while b is busy, and the moved rows must come
  // out disabled.
  SharedResult<> reloading = service->load();
  ASSERT_TRUE(test::settle(reloading));
  test::drainEvents();
  for (const DeploymentLink& link : a.links) EXPECT_FALSE(renameAction(link)->isEnabled()) << link.port;
  gate.complete();
  ASSERT_TRUE(test::settle(running));
  test::drainEvents();
  for (const DeploymentLink& link : a.links) EXPECT_TRUE(renameAction(link)->isEnabled()) << link.port;
}

// The host column shows on cards at least 800 pixels wide, from the first
// time the page is shown and as the window is resized.
TEST_F(DeploymentScreenTest, HostColumnFollowsTheCardsWidth) {
  start({server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready")),
         server(QStringLiteral("b"), QStringLiteral("203.0.113.2"), QStringLiteral("failed"))});
  show();
  test::settleUi();
  // The first pass repeats the size show() asked for and so checks the initial layout; the next
  // two shrink the window and widen it again.
  for (const int width : {1000, 700, 1000}) {
    window->resize(width, 700);
    test::settleUi();
    for (const QString& id : {QStringLiteral("a"), QStringLiteral("b")}) {
      const QWidget* card = find(QStringLiteral("deployment-server-") + id);
      // Guards the premise: the card must be on the expected side of 800 pixels at this window
      // width, or the check on the column would prove nothing.
      ASSERT_EQ(card->width() >= 800, width == 1000) << card->width();
      EXPECT_EQ(find(QStringLiteral("deployment-host-") + id)->isVisible(), width == 1000)
          << width << " " << id.toStdString();
    }
  }
}

// What a card's link table shows, per control: identifier, accessible name,
// whether it is enabled and shown, and where it sits in the table.
QStringList linkTableControls(QWidget& window, const QString& serverId) {
  auto* table = window.findChild<QWidget*>(QStringLiteral("deployment-link-table-") + serverId);
  // Two missing tables would compare equal, so the caller also checks the number of entries.
  if (!table) return {};
  QStringList controls;
  for (QWidget* w : table->findChildren<QWidget*>()) {
    if (w->objectName().isEmpty()) continue;
    // Positions are relative to the table, so scrolling and the card's place on the page do not
    // affect the comparison.
    const QRect place(w->mapTo(table, QPoint(0, 0)), w->size());
    // An entry reads like: name "label" off hidden 0,0 24x24. A control also counts as hidden when
    // one of its parents is.
    controls << QStringLiteral("%1 \"%2\" %3%4 %5,%6 %7x%8")
                    .arg(w->objectName(), w->accessibleName(), w->isEnabled() ? "on" : "off",
                         w->isVisible() ? "" : " hidden")
                    .arg(place.x())
                    .arg(place.y())
                    .arg(place.width())
                    .arg(place.height());
  }
  // Children are listed in an order that depends on how the table was put together, so sorting is
  // needed to compare a table built in steps with one built in one go.
  controls.sort();
  return controls;
}

// A card of many links shows its rows a slice per turn of the event loop,
// top first. Links removed, added and moved meanwhile, and the card collapsed
// and opened again, end in the same table as one built without interruption.
TEST_F(DeploymentScreenTest, RowsBuiltInSlicesEndAsTheLinksStand) {
  DeploymentServer a = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  for (int i = 0; i < 100; ++i)
    a.links.push_back(makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 20000 + i));
  start({a});
  DeploymentScreen* screen = show(QStringLiteral("en"), withDialogs());
  const auto row = [&](const DeploymentLink& link) {
    return find(QStringLiteral("deployment-link-") + link.id());
  };
  // The first slice is built inside toggle(): the first row exists on return while the last one
  // does not.
  screen->toggle(QStringLiteral("a"));
  EXPECT_NE(row(a.links.front()), nullptr);
  EXPECT_EQ(row(a.links.back()), nullptr);
  QCoreApplication::processEvents();
  screen->toggle(QStringLiteral("a"));  // collapsed while building
  QCoreApplication::processEvents();
  screen->toggle(QStringLiteral("a"));
  // Link 90 must still be unbuilt here, so that removing it below covers a row the build has not
  // reached.
  ASSERT_EQ(row(a.links[90]), nullptr);

  // A built link and one not built yet are gone; a new one comes first and
  // the last moves up.
  DeploymentServer changed = a;
  // The higher index goes first. Erasing 1 before 90 would shift the list, and 90 would then name
  // the original link 91.
  changed.links.erase(changed.links.begin() + 90);
  changed.links.erase(changed.links.begin() + 1);
  changed.links.insert(changed.links.begin(),
                       makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8080));
  // After two removals and one insertion there are 99 links. The original link 99 moves from index
  // 98 to index 5, which leaves the original link 98 as the last one.
  std::rotate(changed.links.begin() + 5, changed.links.end() - 1, changed.links.end());
  m_text = QString::fromStdString(writeStoredDeploymentServers({changed}));
  SharedResult<> reloading = service->load();
  ASSERT_TRUE(test::settle(reloading));
  // Every turn shows the rows built so far in the links' order.
  bool ordered = true;
  // The condition is evaluated repeatedly while the rows are built, so it also samples their order
  // on the way. Rows not built yet are skipped, and one wrong order keeps the flag false for good.
  ASSERT_TRUE(test::waitUntil([&] {
    // Starts below zero so that a first row at y 0 passes the strict comparison.
    int above = -1;
    for (const DeploymentLink& link : changed.links) {
      const QWidget* shown = row(link);
      if (!shown) continue;
      ordered = ordered && shown->y() > above;
      above = shown->y();
    }
    return row(changed.links.back()) != nullptr;
  }));
  EXPECT_TRUE(ordered);
  test::drainEvents();
  EXPECT_EQ(row(a.links[1]), nullptr);
  EXPECT_EQ(row(a.links[90]), nullptr);
  // Unlike the sampling above, this requires a row for every link, each strictly below the one
  // before.
  for (std::size_t i = 1; i < changed.links.size(); ++i) {
    ASSERT_NE(row(changed.links[i]), nullptr) << i;
    EXPECT_GT(row(changed.links[i])->y(), row(changed.links[i - 1])->y()) << i;
  }

  // A second page on the same service opens the card without interruption and serves as the
  // reference. It has the same size because the compared entries include positions and sizes.
  std::unique_ptr<QWidget> fresh;
  deploymenttest::showDeploymentPage(fresh, *service, QStringLiteral("en"), withDialogs(), {1000, 700})
      ->toggle(QStringLiteral("a"));
  ASSERT_TRUE(test::waitUntil([&] {
    return fresh->findChild<QWidget*>(QStringLiteral("deployment-link-") + changed.links.back().id());
  }));
  test::drainEvents();
  const QStringList built = linkTableControls(*window, QStringLiteral("a"));
  // Ten named controls per link, so 990 for the 99 links. This also rules out a match between two
  // empty lists.
  EXPECT_EQ(built.size(), int(changed.links.size()) * 10);
  EXPECT_EQ(built, linkTableControls(*fresh, QStringLiteral("a")));
}

TEST_F(DeploymentScreenTest, RunningOperationDisablesEveryCardButLogs) {
  DeploymentServer a = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  DeploymentServer b = server(QStringLiteral("b"), QStringLiteral("203.0.113.2"), QStringLiteral("pending"));
  // Without a key b is not deployed, so the checks below cover a deployed and an undeployed card.
  b.publicKey.clear();
  start({a, b});
  DeploymentScreen* screen = show(QStringLiteral("en"), withDialogs());
  // Kept to show later that the card is updated in place and not replaced by a new widget.
  QWidget* cardBefore = find(QStringLiteral("deployment-server-a"));
  SharedResult<> running = service->test(QStringLiteral("a"));
  ASSERT_TRUE(test::waitUntil([&] { return service->busyServerId().has_value(); }));
  test::drainEvents();
  EXPECT_TRUE(find(QStringLiteral("deployment-progress"))->isVisible());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("deployment-add"))->isEnabled());
  for (const QString& id : {QStringLiteral("a"), QStringLiteral("b")}) {
    for (const char* key : {"test-", "deploy-", "generate-", "edit-", "remove-"}) {
      EXPECT_FALSE(find(QStringLiteral("deployment-") + QLatin1String(key) + id)->isEnabled())
          << key << id.toStdString();
    }
    EXPECT_TRUE(find(QStringLiteral("deployment-logs-") + id)->isEnabled());
  }
  // The busy card shows its newest log line; a new line updates it in place.
  EXPECT_TRUE(find(QStringLiteral("deployment-log-line-a"))->isVisible());
  // Only the busy card shows a log line, although both cards are disabled.
  EXPECT_FALSE(find(QStringLiteral("deployment-log-line-b"))->isVisible());
  EXPECT_EQ(find(QStringLiteral("deployment-server-a")), cardBefore);
  test::saveScreenshot(*window, QStringLiteral("deployment-deploying-en"));

  gate.complete();
  ASSERT_TRUE(test::settle(running));
  test::drainEvents();
  EXPECT_FALSE(find(QStringLiteral("deployment-progress"))->isVisible());
  EXPECT_TRUE(find(QStringLiteral("deployment-test-a"))->isEnabled());
  // The text comes from the error thrown by WaitingConnection, so the failure reached the card.
  EXPECT_TRUE(find<QLabel>(QStringLiteral("deployment-error-a"))->text().contains(QStringLiteral("stopped")));
  // Running an operation must not open a card by itself.
  EXPECT_EQ(screen->expanded().size(), 0);
}

TEST_F(DeploymentScreenTest, ActionsFollowTheServerState) {
  DeploymentServer looksReady =
      server(QStringLiteral("r"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  looksReady.publicKey.clear();  // "ready" without keys is not deployed
  DeploymentServer deleting =
      server(QStringLiteral("d"), QStringLiteral("203.0.113.2"), QStringLiteral("ready"));
  deleting.links = {makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080)};
  // Names a link still in the list, so the server has a deletion under way; both deploy and
  // generate must then be blocked.
  deleting.pendingDeletionId = deleting.links.front().id();
  DeploymentServer retry =
      server(QStringLiteral("p"), QStringLiteral("203.0.113.3"), QStringLiteral("ready"));
  // A link left pending with a failed generation turns the generate button into a retry and keeps
  // it enabled.
  retry.pendingLink = makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8080);
  retry.generationStatus = QStringLiteral("failed");
  start({looksReady, deleting, retry});
  show(QStringLiteral("en"), withDialogs());

  struct Case {
    QString button;
    QString tooltip;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("deployment-deploy-r"), QStringLiteral("Deploy"), true},
      {QStringLiteral("deployment-generate-r"), QStringLiteral("Generate link"), false},
      {QStringLiteral("deployment-deploy-d"), QStringLiteral("Redeploy"), false},
      {QStringLiteral("deployment-generate-d"), QStringLiteral("Generate link"), false},
      {QStringLiteral("deployment-generate-p"), QStringLiteral("Retry link generation"), true},
  };
  for (const Case& c : cases) {
    auto* button = find<QToolButton>(c.button);
    // Stops before the pointer is used if the button is missing.
    ASSERT_NE(button, nullptr) << c.button.toStdString();
    EXPECT_EQ(button->toolTip(), c.tooltip) << c.button.toStdString();
    EXPECT_EQ(button->isEnabled(), c.enabled) << c.button.toStdString();
  }
  // The badge follows the stored status even though the deploy button above treats the same server
  // as not deployed.
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-status-r"))->text(), "Ready");
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-pending-p"))->text(),
            "Link generation is incomplete. Please retry.");
  // One link also covers the singular form of the text.
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-count-d"))->toolTip(), "1 link");
}

// A log line redoes only the busy card's last line, a step only its own card,
// and the operation's start and end every card. Labels the test overwrote show
// which parts of the page were redone.
TEST_F(DeploymentScreenTest, ALogLineOrAStepRedoesOnlyWhatItChanged) {
  DeploymentServer a = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  // Equals the fingerprint SteppedConnection reports, so the host key is already known when the
  // operation connects.
  a.fingerprint = QStringLiteral("SHA256:abc");
  DeploymentServer b = server(QStringLiteral("b"), QStringLiteral("203.0.113.2"), QStringLiteral("ready"));
  // Must be set before the operation opens its connection; it allows a log line after the first
  // answer while the operation is still running.
  secondGate = SharedResult<>();
  start({a, b});
  show(QStringLiteral("en"), withDialogs());
  auto* badgeA = find<QLabel>(QStringLiteral("deployment-status-a"));
  auto* badgeB = find<QLabel>(QStringLiteral("deployment-status-b"));
  auto* lineA = find<QLabel>(QStringLiteral("deployment-log-line-a"));
  SharedResult<> running = service->test(QStringLiteral("a"));
  ASSERT_TRUE(test::waitUntil([&] { return service->busyServerId().has_value(); }));
  // Overwritten only after the start has redone the cards. From here on, a badge that reads
  // "Ready" again proves its card was redone.
  badgeA->setText(QStringLiteral("overwritten"));
  badgeB->setText(QStringLiteral("overwritten"));

  gate.complete();
  ASSERT_TRUE(test::waitUntil([&] { return lineA->text().endsWith(QStringLiteral("SSH OK · Debian 12")); }));
  EXPECT_TRUE(lineA->isVisible());
  // Both badges keep the test's text although a new log line has arrived, so the line alone did
  // not redo either card.
  EXPECT_EQ(badgeA->text(), "overwritten");
  EXPECT_EQ(badgeB->text(), "overwritten");

  // The failure is a step of server a: its card is redone before the end.
  QStringList atStep;
  // Qt calls slots in the order they were connected, so this one reads the badges after any slot
  // the page connected earlier. The window as context ends the connection when it is destroyed.
  QObject::connect(service.get(), &DeploymentService::serverChanged, window.get(),
                   [&] { atStep << badgeA->text() << badgeB->text(); });
  secondGate->complete();
  ASSERT_TRUE(test::settle(running));
  test::drainEvents();
  // Exactly two entries mean the signal came once. At that moment a was redone and b was not; b
  // follows at the end of the operation.
  EXPECT_EQ(atStep, (QStringList{"Ready", "overwritten"}));
  EXPECT_EQ(badgeB->text(), "Ready");
  EXPECT_FALSE(lineA->isVisible());
  EXPECT_TRUE(find<QLabel>(QStringLiteral("deployment-error-a"))->text().contains(QStringLiteral("stopped")));
}

// However long the newest log line, the busy card shows it on one line cut at
// the card's width: a new line leaves the card where it was, and the whole
// line stays readable by screen readers and in the tooltip, as text.
TEST_F(DeploymentScreenTest, TheLastLogLineStaysOneLineAndReadsWhole) {
  DeploymentServer a = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  a.fingerprint.clear();  // the first connection logs the host key: a short first line
  secondGate = SharedResult<>();
  // About 1500 characters, far wider than the card, with tags that would vanish if the answer were
  // read as markup.
  firstAnswer = QStringLiteral("<b>Debian</b> ") + QStringLiteral("wide ").repeated(300);
  start({a});
  show(QStringLiteral("en"), withDialogs());
  auto* line = find<QLabel>(QStringLiteral("deployment-log-line-a"));
  QWidget* card = find(QStringLiteral("deployment-server-a"));
  SharedResult<> running = service->test(QStringLiteral("a"));
  ASSERT_TRUE(test::waitUntil([&] { return line->text().contains(QStringLiteral("first use")); }));
  test::drainEvents();
  // Taken while the short first line is showing, so any later difference comes from the long line.
  const QRect cardBefore = card->geometry();
  ASSERT_TRUE(line->isVisible());

  gate.complete();
  // The repeated text ends in a space that the logged line does not keep, hence the trimming.
  const QString whole = QStringLiteral("SSH OK · ") + firstAnswer.trimmed();
  ASSERT_TRUE(test::waitUntil([&] { return line->text().endsWith(whole); }));
  test::drainEvents();
  EXPECT_EQ(card->geometry(), cardBefore);
  // One font line in height, so the text has not wrapped.
  EXPECT_EQ(line->height(), line->fontMetrics().height());
  EXPECT_GT(line->fontMetrics().horizontalAdvance(line->text()), line->width()) << "the line is drawn cut";
  // The label's right edge in card coordinates must not pass the card's own edge.
  EXPECT_LE(line->mapTo(card, QPoint(line->width(), 0)).x(), card->width());
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(line);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->role(), QAccessible::StaticText);
  EXPECT_TRUE(reader->text(QAccessible::Name).endsWith(whole));
  // Tooltips can render rich text, so the line is expected escaped, with <b> written as &lt;b&gt;.
  EXPECT_TRUE(line->toolTip().contains(whole.toHtmlEscaped()));
  EXPECT_FALSE(line->toolTip().contains(QStringLiteral("<b>"))) << "a remote line is never read as markup";

  secondGate->complete();
  ASSERT_TRUE(test::settle(running));
  test::drainEvents();
  EXPECT_FALSE(line->isVisible());
}

TEST_F(DeploymentScreenTest, LogDialogFollowsARunningOperation) {
  DeploymentServer s = server(QStringLiteral("a"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  start({s});
  show();
  find<QToolButton>(QStringLiteral("deployment-logs-a"))->click();
  // Found through window, so the log dialog has to be a descendant of it.
  auto* text = find<QPlainTextEdit>(QStringLiteral("deployment-log-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->toPlainText(), "No deployment log");
  SharedResult<> running = service->test(QStringLiteral("a"));
  // Opening the connection records the host key and logs it while the dialog is open.
  ASSERT_TRUE(test::waitUntil([&] { return text->toPlainText().contains(QStringLiteral("first use")); }));
  EXPECT_TRUE(find(QStringLiteral("deployment-logs-a"))->isEnabled());
  // Lets the waiting command fail, so that the operation is over before the fixture is destroyed.
  gate.complete();
  ASSERT_TRUE(test::settle(running));
}

// Makes no checks on the content: it saves an empty page and a filled page for each of three
// languages, six pictures in all.
TEST_F(DeploymentScreenTest, Screenshots) {
  DeploymentServer ready =
      server(QStringLiteral("ready"), QStringLiteral("203.0.113.1"), QStringLiteral("ready"));
  ready.name = QStringLiteral("Tokyo");
  ready.links = {makeLink(DeploymentProtocol::vless, deploymentRandomUuid()),
                 makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8443),
                 makeLink(DeploymentProtocol::hysteria2, deploymentRandomUuid(), 8444)};
  DeploymentServer failed =
      server(QStringLiteral("failed"), QStringLiteral("198.51.100.4"), QStringLiteral("failed"));
  failed.name = QStringLiteral("Frankfurt");
  failed.lastError = QStringLiteral("Remote command failed (10): SSH account must have root privileges");
  // Arabic is written right to left, so the pictures include a language of that direction.
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")}) {
    start({});
    show(language, withDialogs());
    test::saveScreenshot(*window, QStringLiteral("deployment-empty-") + language);
    start({ready, failed});
    DeploymentScreen* screen = show(language, withDialogs());
    // The argument is the server's id, which here has the same text as its status.
    screen->toggle(QStringLiteral("ready"));
    // Lets the opened card finish its layout before the picture is taken.
    test::settleUi();
    test::saveScreenshot(*window, QStringLiteral("deployment-servers-") + language);
  }
}

}  // namespace
}  // namespace zelk
