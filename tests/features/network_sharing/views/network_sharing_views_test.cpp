/*
 * Tests the network sharing views: the settings section, the footer, the per-server control and
 * the switches on the deployment screen. FakeSharing plays the sharing service, while a real
 * DeploymentService runs on stored text and a connection the test holds back. A test sets the
 * fake's fields, calls open(), adds views, calls show(), and then acts through the widgets.
 * Results are read from the fake's recorded calls, the window's notice and the widgets' own state.
 * When fields change after a view is built, change() must follow so that the view reads them
 * again.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/widgets/compact_switch.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"
#include "features/network_sharing/views/network_sharing_footer.h"
#include "features/network_sharing/views/network_sharing_settings.h"
#include "features/deployment/views/sharing_actions.h"
#include "features/deployment/views/sharing_node_control.h"
#include "ui/widgets/setting_section.h"
#include "tests/support/language_direction.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using app::SharingChannelState;

// The sharing service as the views read it: fields set by the test, every
// operation recorded and answered with the result the test queued (done at
// once when none is queued).
class FakeSharing final : public app::NetworkSharingService {
 public:
  bool isLoading = false;
  bool isEnabled = false;
  bool isBusy = false;
  bool inServiceMode = false;
  bool supported = true;
  bool lan = false;
  QString networks;
  std::optional<QString> serviceError;
  QString adapter;
  QString device = QStringLiteral("desk");
  QString id = QStringLiteral("dev-1");
  // setNodeEnabled() records its call but leaves this list alone, so a test that wants a server
  // switched on puts its id here itself.
  QStringList enabledServers;
  std::map<QString, SharingChannelState> states;
  std::map<QString, QString> errors;
  int online = 0;
  bool usableLink = true;
  QStringList calls;
  std::deque<SharedResult<>> answers;
  // setEnabled(true) that succeeds turns sharing on, as the service does.
  bool followSwitch = true;

  bool loading() const override { return isLoading; }
  bool serviceFailed() const override { return false; }
  bool enabled() const override { return isEnabled; }
  bool busy() const override { return isBusy; }
  bool serviceMode() const override { return inServiceMode; }
  bool serviceSupported() const override { return supported; }
  bool allowLan() const override { return lan; }
  QString lanNetworks() const override { return networks; }
  std::optional<QString> error() const override { return serviceError; }
  QString interfaceName() const override { return adapter; }
  QString deviceName() const override { return device; }
  QString deviceId() const override { return id; }
  QList<QString> servers() const override { return enabledServers; }
  bool nodeEnabled(const QString& serverId) const override { return enabledServers.contains(serverId); }
  SharingChannelState stateFor(const QString& serverId) const override {
    // Sharing being off, or the server not being listed, hides whatever states holds. A listed
    // server without an entry counts as connecting: with "a" enabled and states empty the answer
    // is connecting, and with isEnabled false it is off.
    if (!isEnabled || !enabledServers.contains(serverId)) return SharingChannelState::off;
    const auto it = states.find(serverId);
    return it == states.end() ? SharingChannelState::connecting : it->second;
  }
  std::optional<QString> errorFor(const QString& serverId) const override {
    const auto it = errors.find(serverId);
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
  bool canUse(const QString&, const QString&) const override { return false; }
  int onlineCount() const override { return online; }
  bool hasUsableLocalSharingLink() const override { return usableLink; }

  SharedResult<> setEnabled(bool on) override {
    // The bool is formatted as a number, so expected strings read setEnabled(1) and setEnabled(0).
    calls << QStringLiteral("setEnabled(%1)").arg(on);
    SharedResult<> answer = next();
    // The switch flips when the answer ends, not when the call is made, so a held answer keeps
    // isEnabled at its old value and a failed one never changes it.
    answer.onDone([this, answer, on] {
      if (!answer.isFailed() && followSwitch) {
        isEnabled = on;
        emit changed();
      }
    });
    return answer;
  }
  SharedResult<> setNodeEnabled(const QString& serverId, bool on) override {
    calls << QStringLiteral("setNodeEnabled(%1,%2)").arg(serverId).arg(on);
    return next();
  }
  SharedResult<> setServiceMode(bool on) override {
    calls << QStringLiteral("setServiceMode(%1)").arg(on);
    return next();
  }
  SharedResult<> setLanAccess(bool allow, const QString& text) override {
    calls << QStringLiteral("setLanAccess(%1,%2)").arg(allow).arg(text);
    return next();
  }
  SharedResult<> shutdown() override { return SharedResult<>::completed(); }

  void change() { emit changed(); }

 private:
  SharedResult<> next() {
    // Answers are used in call order, whichever operation asks. One queued failure followed by
    // setEnabled and setNodeEnabled would therefore hit setEnabled.
    if (answers.empty()) return SharedResult<>::completed();
    SharedResult<> answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

SharedResult<> failing(std::exception_ptr error) { return SharedResult<>::failed(std::move(error)); }

DeploymentServer readyServer(const QString& id) {
  // Starts from the shared deployment fixture and changes the identity, so the server counts as
  // deployed unless a test clears something.
  DeploymentServer server = deploymenttest::readyServer();
  server.id = id;
  server.name = QStringLiteral("Server ") + id;
  return server;
}

// The uuid and keys are the same for all shares built here; tests tell them apart by device id and
// port.
DeploymentNetworkShare shareFor(const QString& deviceId, int port) {
  DeploymentNetworkShare share;
  share.deviceId = deviceId;
  share.deviceName = QStringLiteral("desk");
  share.uuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
  share.port = port;
  share.probePort = 42000;
  share.publicKey = QStringLiteral("pk");
  share.shortId = QStringLiteral("0a1b");
  share.sni = QStringLiteral("www.example.com");
  return share;
}

// A connection whose commands wait until the test lets them fail.
class HeldConnection final : public DeploymentConnection {
 public:
  explicit HeldConnection(SharedResult<> gate) : m_gate(std::move(gate)) {}
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    // The copy shares its state with the test's gate and lives in the coroutine frame, so the wait
    // does not go through the member.
    SharedResult<> gate = m_gate;
    co_await gate;
    // Thrown even when the gate completes normally: a command on this connection can end, but it
    // cannot succeed.
    throw deployment::DeploymentStateError("stopped");
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:abc"); }

 private:
  SharedResult<> m_gate;
};

class SharingViewsTest : public ::testing::Test {
 protected:
  // Gives the tests one deployed server "a"; a test that needs others calls startDeployments()
  // again, which replaces the service.
  void SetUp() override { startDeployments({readyServer(QStringLiteral("a"))}); }

  void startDeployments(std::vector<DeploymentServer> servers) {
    // The servers go through the stored text format, so the service loads them the way it would
    // load saved data. This has to be set before load() below, which reads it.
    m_stored = QString::fromStdString(writeStoredDeploymentServers(servers));
    DeploymentServiceOptions options;
    options.defaultOpener = [this](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
      // The gate is read when a connection is opened and shared with it, so completing the
      // fixture's gate releases the commands waiting on it.
      co_return std::make_shared<HeldConnection>(gate);
    };
    deployments = std::make_unique<DeploymentService>(
        [this] { return SharedResult<std::optional<QString>>::completed(m_stored); },
        [this](const QString& text) {
          // Keeps what the service saves, so a later read returns the latest text.
          m_stored = text;
          return SharedResult<>::completed();
        },
        options);
    deployments->load();
    // Lets the load finish before the test builds views on the service.
    test::drainEvents();
  }

  // A window in `language` holding the views the test puts in its column.
  QVBoxLayout* open(const QString& language = QStringLiteral("en"), QSize size = {720, 760}) {
    // Replaces any earlier window and so deletes its views, which lets a loop call open() once per
    // case. Pointers to widgets from the previous case are invalid afterwards.
    window = std::make_unique<QWidget>();
    // Language and direction are set before any view exists, because views take their first texts
    // from the window they are created in.
    DesktopLocaleScope::set(window.get(), language);
    test::setLanguageDirection(*window, language);
    NoticeHost::install(window.get(), clock);
    m_column = new QVBoxLayout(window.get());
    m_size = size;
    return m_column;
  }
  // A view made inside the window (so it starts in the window's language)
  // and put in its column.
  template <typename View, typename... Args>
  View* add(Args&&... args) {
    // The window goes in as the last constructor argument, so a view used here must take its
    // parent last. The window then owns it.
    auto* view = new View(std::forward<Args>(args)..., window.get());
    m_column->addWidget(view);
    return view;
  }
  void show() {
    test::showWindow(*window, m_size);
    test::settleUi();
  }

  QString notice() { return NoticeHost::of(window.get())->currentText(); }
  // Dismissing one notice may bring up the next, hence the loop. Without it a notice from an
  // earlier case could be taken for the result of the current one.
  void clearNotices() {
    NoticeHost* host = NoticeHost::of(window.get());
    while (!host->currentText().isEmpty()) host->dismissCurrent();
  }
  // Answers the open guidance dialog; false when none is open.
  bool answerDialog(bool yes) {
    const QList<ModalDialogHost*> open = ModalDialogHost::openIn(window.get());
    if (open.isEmpty()) return false;
    // Answers the dialog opened last, finding its button by object name so that the lookup does
    // not depend on the language.
    auto* button = open.last()->findChild<QPushButton*>(yes ? QStringLiteral("confirmation-confirm")
                                                            : QStringLiteral("confirmation-cancel"));
    if (button == nullptr) return false;
    button->click();
    test::drainEvents();
    return true;
  }
  bool dialogOpen() { return !ModalDialogHost::openIn(window.get()).isEmpty(); }

  // Members are destroyed in reverse order, so the window and its views go first, then the
  // deployment service, and the gate, the fake and the clock they refer to after that. Keep window
  // declared below them.
  FakeClock clock;
  FakeSharing sharing;
  SharedResult<> gate;
  std::unique_ptr<DeploymentService> deployments;
  std::unique_ptr<QWidget> window;

 private:
  QString m_stored;
  QSize m_size;
  QVBoxLayout* m_column = nullptr;
};

// Two widgets with different locale scopes are asked in turn within one process, which shows that
// the label follows the widget passed in and not a global language.
TEST_F(SharingViewsTest, StateLabelsFollowTheViewLanguage) {
  struct Case {
    SharingChannelState state;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {SharingChannelState::off, "Tunnel off", "通道已关闭"},
      {SharingChannelState::connecting, "Connecting", "通道连接中"},
      {SharingChannelState::online, "Tunnel online", "通道在线"},
      {SharingChannelState::offline, "Offline · Retrying", "通道离线 · 自动重试"},
  };
  QWidget english;
  DesktopLocaleScope::set(&english, QStringLiteral("en"));
  QWidget chinese;
  DesktopLocaleScope::set(&chinese, QStringLiteral("zh"));
  for (const Case& c : cases) {
    EXPECT_EQ(sharingStateLabel(&english, c.state), QString::fromUtf8(c.english));
    EXPECT_EQ(sharingStateLabel(&chinese, c.state), QString::fromUtf8(c.chinese));
  }
}

// sharingAction() turns a failure into a notice and reports the action as done. State and format
// errors show their own message. Others, such as "socket: EPIPE", become the general sentence so
// that raw technical text does not reach the user.
TEST_F(SharingViewsTest, ActionFailuresBecomeOneNoticeAndStopThere) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    QString shown;
  };
  const Case cases[] = {
      {"state error",
       std::make_exception_ptr(deployment::DeploymentStateError("Enable local network sharing first")),
       QStringLiteral("Enable local network sharing first")},
      {"format error", std::make_exception_ptr(FormatError("Invalid LAN subnet")),
       QStringLiteral("Invalid LAN subnet")},
      {"anything else", std::make_exception_ptr(std::runtime_error("socket: EPIPE")),
       QStringLiteral("Network sharing failed. Please retry.")},
      {"thrown before a result", {}, QStringLiteral("Network sharing failed. Please retry.")},
      {"success", {}, QString()},
  };
  open();
  auto* view = new QWidget;
  window->layout()->addWidget(view);
  show();
  for (const Case& c : cases) {
    clearNotices();
    const std::string name = c.name;
    SharedResult<> done = sharingAction(view, [&c, name]() -> SharedResult<> {
      // This case and "success" both carry an empty error pointer, so the name decides between
      // them. The throw happens before any result exists, which sharingAction() must handle like a
      // failed result.
      if (name == "thrown before a result") throw std::logic_error("no result");
      return c.error ? failing(c.error) : SharedResult<>::completed();
    });
    ASSERT_TRUE(done.isDone()) << c.name;
    // The failure has been consumed by the notice, so callers waiting on the action do not see it
    // a second time.
    EXPECT_FALSE(done.isFailed()) << c.name;
    EXPECT_EQ(notice(), c.shown) << c.name;
  }
  // A view that is gone shows nothing when the operation ends.
  clearNotices();
  // Copies of a SharedResult share one state: the lambda returns its copy, and failing this one
  // later ends the action. Deleting the view in between makes the failure arrive with nowhere to
  // show it.
  SharedResult<> held;
  SharedResult<> done = sharingAction(view, [held] { return held; });
  delete view;
  held.fail(std::make_exception_ptr(deployment::DeploymentStateError("late")));
  EXPECT_TRUE(done.isDone());
  EXPECT_EQ(notice(), QString());
}

// The switch of the settings section and the footer's quick switch take the
// same guided path.
TEST_F(SharingViewsTest, SwitchingSharingOnAsksOnlyWithoutAUsableLink) {
  struct Case {
    const char* name;
    bool usableLink;
    bool startsOn;
    // Three outcomes in one field: empty means a dialog would be an error, false presses cancel,
    // and true presses confirm.
    std::optional<bool> answer;  // the dialog's answer; none: no dialog expected
    QStringList calls;
    bool endsOn;
  };
  const Case cases[] = {
      {"usable link: no question", true, false, std::nullopt, {QStringLiteral("setEnabled(1)")}, true},
      {"no link, cancelled", false, false, false, {}, false},
      {"no link, continued", false, false, true, {QStringLiteral("setEnabled(1)")}, true},
      {"switching off never asks", false, true, std::nullopt, {QStringLiteral("setEnabled(0)")}, false},
  };
  // Four cases for two places make eight runs, each in a new window.
  for (const bool footer : {false, true}) {
    for (const Case& c : cases) {
      const std::string where = std::string(c.name) + (footer ? " (footer)" : " (settings)");
      sharing.calls.clear();
      // The fake is set up before the view is built, so the switch starts at the value the case
      // needs and toggle() moves it the intended way.
      sharing.usableLink = c.usableLink;
      sharing.isEnabled = c.startsOn;
      open();
      CompactSwitch* toggle = footer
                                  ? add<NetworkSharingFooter>(sharing, std::function<void()>())->quickSwitch()
                                  : add<NetworkSharingSettings>(sharing)->sharingSwitch();
      show();
      ASSERT_TRUE(toggle->isInteractive()) << where;
      toggle->toggle();
      test::drainEvents();
      if (c.answer) {
        ASSERT_TRUE(answerDialog(*c.answer)) << where;
      } else {
        EXPECT_FALSE(dialogOpen()) << where;
      }
      EXPECT_EQ(sharing.calls, c.calls) << where;
      // The value comes back through the service: a successful setEnabled flips isEnabled and
      // emits changed. In the cancelled case no call is made, and the switch must show off again.
      EXPECT_EQ(toggle->value(), c.endsOn) << where;
    }
  }
}

TEST_F(SharingViewsTest, ServerSwitchOffersSharingFirstAndNeedsADeployedServer) {
  DeploymentServer notDeployed = readyServer(QStringLiteral("a"));
  // Without a public key the server counts as not deployed. The switch then explains this in a
  // notice and makes no service call, even though sharing is on.
  notDeployed.publicKey.clear();
  struct Case {
    const char* name;
    DeploymentServer server;
    bool sharingOn;
    bool usableLink;
    std::optional<bool> answer;
    std::optional<SharedResult<>> sharingAnswer;
    QStringList calls;
    QString shown;
  };
  const DeploymentServer ready = readyServer(QStringLiteral("a"));
  // The "sharing on" case has no usable link and still expects no dialog: the question belongs to
  // turning sharing on, not to adding a server. When sharing is off, setEnabled must come first
  // and succeed before setNodeEnabled is called.
  const Case cases[] = {
      {"not deployed",
       notDeployed,
       true,
       true,
       std::nullopt,
       std::nullopt,
       {},
       QStringLiteral("Deploy and verify this server before connecting the local network.")},
      {"sharing on",
       ready,
       true,
       false,
       std::nullopt,
       std::nullopt,
       {QStringLiteral("setNodeEnabled(a,1)")},
       QString()},
      {"sharing off, guidance cancelled", ready, false, false, false, std::nullopt, {}, QString()},
      {"sharing off, continued",
       ready,
       false,
       false,
       true,
       std::nullopt,
       {QStringLiteral("setEnabled(1)"), QStringLiteral("setNodeEnabled(a,1)")},
       QString()},
      {"sharing off, usable link, switching on fails",
       ready,
       false,
       true,
       std::nullopt,
       failing(
           std::make_exception_ptr(deployment::DeploymentStateError("The sharing component is missing."))),
       {QStringLiteral("setEnabled(1)")},
       QStringLiteral("The sharing component is missing.")},
  };
  for (const Case& c : cases) {
    sharing.calls.clear();
    sharing.answers.clear();
    // setEnabled is the first call to take an answer, so the queued failure lands there. The chain
    // must stop at that point, leaving one recorded call and one notice.
    if (c.sharingAnswer) sharing.answers.push_back(*c.sharingAnswer);
    sharing.isEnabled = c.sharingOn;
    sharing.usableLink = c.usableLink;
    open();
    auto* control = add<SharingNodeControl>(sharing, *deployments, c.server);
    show();
    control->toggle()->toggle();
    test::drainEvents();
    if (c.answer) {
      ASSERT_TRUE(answerDialog(*c.answer)) << c.name;
    } else {
      EXPECT_FALSE(dialogOpen()) << c.name;
    }
    EXPECT_EQ(sharing.calls, c.calls) << c.name;
    EXPECT_EQ(notice(), c.shown) << c.name;
  }
}

TEST_F(SharingViewsTest, ServerControlShowsTheTunnelAndTheFirewallPort) {
  DeploymentServer own = readyServer(QStringLiteral("a"));
  // The other device's entry comes first on purpose. Expecting port 24443 and not 30000 proves
  // that the control picks the share by this device's id rather than by position.
  own.networkShares = {shareFor(QStringLiteral("other"), 30000), shareFor(QStringLiteral("dev-1"), 24443)};
  DeploymentServer samePort = readyServer(QStringLiteral("a"));
  // With the share on port 443 the firewall line is expected to stay hidden. It is hidden for
  // otherDevice too, where this device has no share and so no port to name.
  samePort.networkShares = {shareFor(QStringLiteral("dev-1"), 443)};
  DeploymentServer otherDevice = readyServer(QStringLiteral("a"));
  otherDevice.networkShares = {shareFor(QStringLiteral("other"), 30000)};
  struct Case {
    const char* name;
    DeploymentServer server;
    bool sharingOn;
    bool nodeOn;
    // Left empty, the fake reports connecting for an enabled server, which is what "not started
    // yet" expects.
    std::optional<SharingChannelState> state;
    std::optional<QString> error;
    QString status;
    QString firewall;  // empty: hidden
  };
  // An error replaces the state text and also the hint to enable sharing: the last case has
  // sharing off, yet the error is what follows the device name. The firewall line does not depend
  // on the tunnel, so it shows while sharing is off as well.
  const Case cases[] = {
      {"sharing off", own, false, true, std::nullopt, std::nullopt,
       QStringLiteral("desk · Enable local network sharing using the bottom-left switch"),
       QStringLiteral("Allow TCP port 24443 in the node’s cloud firewall")},
      {"not started yet", samePort, true, true, std::nullopt, std::nullopt,
       QStringLiteral("desk · Connecting"), QString()},
      {"online", otherDevice, true, true, SharingChannelState::online, std::nullopt,
       QStringLiteral("desk · Tunnel online"), QString()},
      {"server off", otherDevice, true, false, std::nullopt, std::nullopt,
       QStringLiteral("desk · Tunnel off"), QString()},
      {"error wins", own, false, true, SharingChannelState::offline,
       QStringLiteral("The tunnel configuration changed. Reconnect this node."),
       QStringLiteral("desk · The tunnel configuration changed. Reconnect this node."),
       QStringLiteral("Allow TCP port 24443 in the node’s cloud firewall")},
  };
  for (const Case& c : cases) {
    sharing.isEnabled = c.sharingOn;
    sharing.enabledServers = c.nodeOn ? QStringList{QStringLiteral("a")} : QStringList{};
    sharing.states.clear();
    if (c.state) sharing.states[QStringLiteral("a")] = *c.state;
    sharing.errors.clear();
    if (c.error) sharing.errors[QStringLiteral("a")] = *c.error;
    open();
    // Built with the plain server and given the case's server through setServer() below, so the
    // texts checked are those of an update and not of the first build.
    auto* control = add<SharingNodeControl>(sharing, *deployments, readyServer(QStringLiteral("a")));
    show();
    control->setServer(c.server);
    auto* status = window->findChild<QLabel*>(QStringLiteral("sharing-node-status-a"));
    auto* firewall = window->findChild<QLabel*>(QStringLiteral("sharing-node-firewall-a"));
    EXPECT_EQ(status->text(), c.status) << c.name;
    EXPECT_EQ(firewall->isVisible(), !c.firewall.isEmpty()) << c.name;
    // The text of a hidden line is not checked, since nobody sees it.
    if (!c.firewall.isEmpty()) {
      EXPECT_EQ(firewall->text(), c.firewall) << c.name;
    }
    EXPECT_EQ(control->toggle()->value(), c.nodeOn) << c.name;
    EXPECT_EQ(control->toggle()->objectName(), "sharing-node-a");
  }
}

// The sidebar and its sharing switch sit on the leading side: bottom left in
// left-to-right languages, bottom right in Arabic.
TEST_F(SharingViewsTest, TheSwitchHintNamesTheSideTheSwitchIsOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "bottom-left switch"}, {"zh", "左下角"}, {"ar", "المفتاح أسفل اليمين"}};
  for (const auto& [language, side] : cases) {
    open(QString::fromLatin1(language));
    add<SharingNodeControl>(sharing, *deployments, readyServer(QStringLiteral("a")));
    show();
    // Sharing is off by default in the fake, which is the state in which the status line carries
    // the hint about the switch.
    const QString status = window->findChild<QLabel*>(QStringLiteral("sharing-node-status-a"))->text();
    EXPECT_TRUE(status.contains(QString::fromUtf8(side))) << language << ": " << status.toStdString();
  }
}

TEST_F(SharingViewsTest, ServerSwitchesWaitForEveryRemoteOperation) {
  // Two servers are needed to show that an operation on one also blocks the switch of the other.
  startDeployments({readyServer(QStringLiteral("a")), readyServer(QStringLiteral("b"))});
  DeploymentScreenActions actions;
  actions.sharingService = &sharing;
  open(QStringLiteral("en"), {1000, 700});
  auto* page = add<DeploymentScreen>(*deployments, actions);
  show();
  // Collapsed cards show no switch; an expanded one does.
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("sharing-node-a"))->isVisible());
  page->toggle(QStringLiteral("a"));
  page->toggle(QStringLiteral("b"));
  // Expanding a card changes the layout, so it has to settle before visibility is checked.
  test::settleUi();
  auto* a = window->findChild<CompactSwitch*>(QStringLiteral("sharing-node-a"));
  auto* b = window->findChild<CompactSwitch*>(QStringLiteral("sharing-node-b"));
  ASSERT_TRUE(a->isVisible());
  EXPECT_TRUE(a->isInteractive());

  // The command waits on the gate inside HeldConnection, which keeps the operation running for as
  // long as the checks below need it.
  SharedResult<> running = deployments->test(QStringLiteral("b"));
  // The operation may start from the event loop, so wait for the service to report a busy server
  // instead of checking at once.
  ASSERT_TRUE(test::waitUntil([&] { return deployments->busyServerId().has_value(); }));
  test::drainEvents();
  EXPECT_FALSE(a->isInteractive());
  EXPECT_FALSE(b->isInteractive());
  // Releases the command, which then throws "stopped". How the operation ends does not matter
  // here; the switches must come back once it is over.
  gate.complete();
  ASSERT_TRUE(test::settle(running));
  test::drainEvents();
  EXPECT_TRUE(a->isInteractive());

  // The sharing service's own states disable them too.
  for (auto flag : {&FakeSharing::isLoading, &FakeSharing::isBusy}) {
    sharing.*flag = true;
    sharing.change();
    EXPECT_FALSE(a->isInteractive());
    sharing.*flag = false;
    sharing.change();
    EXPECT_TRUE(a->isInteractive());
  }
}

TEST_F(SharingViewsTest, SettingsSwitchesFollowTheServiceState) {
  struct Case {
    const char* name;
    bool loading;
    bool busy;
    bool enabled;
    bool sharingUsable;
    bool othersUsable;
  };
  // While an operation runs, the sharing switch stays usable if sharing is on, so that the user
  // can still turn it off. The other switches and the save button wait in that case too, and
  // loading blocks all of them.
  const Case cases[] = {
      {"loading", true, false, false, false, false},
      {"idle, off", false, false, false, true, true},
      {"busy while off", false, true, false, false, false},
      {"busy while on: switching off stays possible", false, true, true, true, false},
  };
  for (const Case& c : cases) {
    sharing.isLoading = c.loading;
    sharing.isBusy = c.busy;
    sharing.isEnabled = c.enabled;
    open();
    auto* view = add<NetworkSharingSettings>(sharing);
    show();
    EXPECT_EQ(view->sharingSwitch()->isInteractive(), c.sharingUsable) << c.name;
    EXPECT_EQ(view->serviceSwitch()->isInteractive(), c.othersUsable) << c.name;
    EXPECT_EQ(view->lanSwitch()->isInteractive(), c.othersUsable) << c.name;
    EXPECT_EQ(view->saveButton()->isEnabled(), c.othersUsable) << c.name;
    EXPECT_EQ(view->sharingSwitch()->value(), c.enabled) << c.name;
  }
}

TEST_F(SharingViewsTest, SettingsLinesAppearOnlyWithSomethingToShow) {
  open();
  auto* view = add<NetworkSharingSettings>(sharing);
  show();
  // The fake starts with an empty interface name and no error, so both lines must stay hidden and
  // not appear as empty rows.
  EXPECT_FALSE(view->interfaceLine()->isVisible());
  EXPECT_FALSE(view->errorLine()->isVisible());
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("network-sharing-service-switch"))->isVisible());

  // All three fields change before one change(), so a single update must show two lines and hide
  // the service switch together.
  sharing.adapter = QStringLiteral("eth0");
  sharing.serviceError = QStringLiteral("No Ethernet or Wi-Fi connection is available");
  sharing.supported = false;
  sharing.change();
  EXPECT_TRUE(view->interfaceLine()->isVisible());
  // The separator is a full-width colon even in English, so an ASCII colon here would not match.
  EXPECT_EQ(view->interfaceLine()->text(), QString::fromUtf8("Network interface：eth0"));
  EXPECT_TRUE(view->errorLine()->isVisible());
  EXPECT_EQ(view->errorLine()->text(), "No Ethernet or Wi-Fi connection is available");
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("network-sharing-service-switch"))->isVisible());
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("network-sharing-explanation"))->isVisible());
}

TEST_F(SharingViewsTest, SubnetFieldKeepsTypedTextAndSavesThroughTheService) {
  // Loading is set before the view is built: the subnets are already in the fake, and the field
  // must still stay empty until loading ends.
  sharing.isLoading = true;
  sharing.lan = true;
  sharing.networks = QStringLiteral("192.168.8.0/24");
  open();
  auto* view = add<NetworkSharingSettings>(sharing);
  show();
  // Nothing is copied before the service has loaded.
  EXPECT_EQ(view->subnetsField()->text(), QString());
  sharing.isLoading = false;
  sharing.change();
  EXPECT_EQ(view->subnetsField()->text(), "192.168.8.0/24");

  view->subnetsField()->setText(QStringLiteral("10.0.0.0/7"));
  sharing.networks = QStringLiteral("172.16.0.0/12");
  sharing.change();
  EXPECT_EQ(view->subnetsField()->text(), "10.0.0.0/7");

  sharing.answers.push_back(
      failing(std::make_exception_ptr(FormatError("Only private LAN subnets are allowed"))));
  view->saveButton()->click();
  test::drainEvents();
  // The first argument is the current LAN setting, true since the start of the test, so saving
  // subnets does not switch LAN access. The text is sent as typed and stays in the field after the
  // refusal, ready to be corrected.
  EXPECT_EQ(sharing.calls, QStringList{QStringLiteral("setLanAccess(1,10.0.0.0/7)")});
  EXPECT_EQ(notice(), "Only private LAN subnets are allowed");
  EXPECT_EQ(view->subnetsField()->text(), "10.0.0.0/7");

  // The LAN switch sends the field's text with the new value; the service
  // switch its own.
  sharing.calls.clear();
  // LAN access was on, so toggling sends 0; service mode was off, so its switch sends 1. The
  // failure queued above has been used up, and these calls succeed.
  view->lanSwitch()->toggle();
  view->serviceSwitch()->toggle();
  EXPECT_EQ(sharing.calls,
            (QStringList{QStringLiteral("setLanAccess(0,10.0.0.0/7)"), QStringLiteral("setServiceMode(1)")}));
}

TEST_F(SharingViewsTest, FooterSaysHowSharingStands) {
  struct Case {
    const char* name;
    bool loading;
    bool enabled;
    bool serviceMode;
    int online;
    std::optional<QString> error;
    QString line;
  };
  // An error takes the place of the whole line, including the service prefix and the online count.
  // Otherwise service mode adds a prefix, and a count of zero is put into words instead of "0
  // online".
  const Case cases[] = {
      {"loading", true, false, false, 0, std::nullopt, QStringLiteral("Loading sharing")},
      {"off", false, false, false, 0, std::nullopt, QStringLiteral("Sharing off")},
      {"on, two online", false, true, false, 2, std::nullopt, QStringLiteral("Sharing on · 2 online")},
      {"on, none online", false, true, false, 0, std::nullopt,
       QStringLiteral("Sharing on · No online nodes")},
      {"service mode", false, true, true, 0, std::nullopt,
       QStringLiteral("System service · Sharing on · No online nodes")},
      {"error", false, true, true, 1, QStringLiteral("Network sharing failed. Please retry."),
       QStringLiteral("Network sharing failed. Please retry.")},
  };
  int opened = 0;
  open();
  auto* footer = add<NetworkSharingFooter>(sharing, std::function<void()>([&opened] { ++opened; }));
  show();
  // One footer serves all cases, so every line has to come from the changed signal and nothing may
  // be left over from the case before.
  for (const Case& c : cases) {
    sharing.isLoading = c.loading;
    sharing.isEnabled = c.enabled;
    sharing.inServiceMode = c.serviceMode;
    sharing.online = c.online;
    sharing.serviceError = c.error;
    sharing.change();
    EXPECT_EQ(footer->statusLine(), c.line) << c.name;
    // The tooltip puts a title above the same status line, so the two must be updated together.
    EXPECT_EQ(footer->label()->toolTip(), QStringLiteral("Local sharing\n") + c.line) << c.name;
    EXPECT_EQ(footer->quickSwitch()->value(), c.enabled) << c.name;
  }
  footer->label()->click();
  // Exactly one call: the state changes in the loop must not open the settings, just the click.
  EXPECT_EQ(opened, 1);
}

TEST_F(SharingViewsTest, FooterTurnsGreenWhileSharingIsOn) {
  open();
  auto* footer = add<NetworkSharingFooter>(sharing, std::function<void()>());
  show();
  const QColor off = footer->background();
  // Nearly transparent while off, which gives the comparison at the end a starting point.
  EXPECT_LT(off.alphaF(), 0.1);
  sharing.isEnabled = true;
  sharing.change();
  QVariantAnimation* animation = footer->animation();
  EXPECT_EQ(animation->duration(), NetworkSharingFooter::kAnimationMs);
  EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
  // Jumps to the end instead of waiting in real time, so the final colour can be read at once and
  // the test does not depend on speed.
  animation->setCurrentTime(NetworkSharingFooter::kAnimationMs);
  const QColor on = footer->background();
  EXPECT_EQ(on, footer->targetBackground());
  // Compares channels rather than an exact colour, so the shade can be adjusted as long as it
  // stays greener than red and more opaque than off.
  EXPECT_GT(on.green(), on.red());
  EXPECT_GT(on.alphaF(), off.alphaF());
}

// Renders the views in three languages, Arabic for the right-to-left layout, and saves one picture
// per language. Apart from the footer title in Chinese nothing is compared, so layout mistakes
// have to be found by looking at the pictures.
TEST_F(SharingViewsTest, Screenshots) {
  DeploymentServer server = readyServer(QStringLiteral("a"));
  server.networkShares = {shareFor(QStringLiteral("dev-1"), 24443)};
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")}) {
    // Two separate fakes let one window show sharing off and on side by side. They live for one
    // pass of the loop, and the views refer to them.
    FakeSharing off;
    off.supported = false;
    FakeSharing on;
    on.isEnabled = true;
    on.online = 1;
    on.lan = true;
    on.networks = QStringLiteral("192.168.8.0/24, 10.8.0.0/16");
    on.adapter = QStringLiteral("Ethernet");
    on.serviceError = QStringLiteral("No Ethernet or Wi-Fi connection is available");
    on.enabledServers = {QStringLiteral("a")};
    on.states[QStringLiteral("a")] = SharingChannelState::online;
    QVBoxLayout* column = open(language, {720, 980});
    add<NetworkSharingSettings>(on);
    add<SharingNodeControl>(on, *deployments, server);
    auto* footers = new QHBoxLayout;
    for (FakeSharing* state : {&off, &on}) {
      // Created directly and not through add(), which would put it into the column; the footers
      // belong next to each other in their own row.
      auto* footer = new NetworkSharingFooter(*state, {}, window.get());
      footer->setFixedWidth(150);
      footers->addWidget(footer);
    }
    footers->addStretch(1);
    // Hands the row to the column, which owns it from here on.
    column->addLayout(footers);
    add<NetworkSharingSettings>(off);
    column->addStretch(1);
    show();
    // Moves the colour animations to their end, so the picture does not depend on how far they had
    // run.
    for (auto* footer : window->findChildren<NetworkSharingFooter*>())
      footer->animation()->setCurrentTime(NetworkSharingFooter::kAnimationMs);
    if (language == QLatin1String("zh")) {
      EXPECT_EQ(window->findChild<NetworkSharingFooter*>()->label()->text(),
                QString::fromUtf8("本地网络共享"));
    }
    test::saveScreenshot(*window, QStringLiteral("network-sharing-") + language);
    // The window must go before this pass ends: its views refer to the local fakes, which are
    // destroyed at the closing brace.
    window.reset();
  }
}

}  // namespace
}  // namespace zelk
