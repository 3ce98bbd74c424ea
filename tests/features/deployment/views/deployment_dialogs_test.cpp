// The server dialog, the generate-link dialog and the link table, offscreen
// over the real service with an in-memory store.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "deployment_view_fixtures.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_generate_dialog.h"
#include "features/deployment/views/deployment_link_table.h"
#include "features/deployment/views/deployment_screen.h"
#include "features/deployment/views/deployment_server_dialog.h"
#include "features/nodes/services/node_qr_image.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using deploymenttest::makeLink;
using deploymenttest::readyServer;

// Every remote command fails at once; nothing leaves the machine.
class RefusingConnection final : public DeploymentConnection {
 public:
  explicit RefusingConnection(std::shared_ptr<int> runs) : m_runs(std::move(runs)) {}
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    ++*m_runs;
    throw std::runtime_error("Remote command failed (1): refused");
    co_return QString();
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:abc"); }

 private:
  std::shared_ptr<int> m_runs;
};

class DeploymentDialogsTest : public ::testing::Test {
 protected:
  void start(std::vector<DeploymentServer> servers) {
    m_text = QString::fromStdString(writeStoredDeploymentServers(servers));
    DeploymentServiceOptions options;
    // Any non-blank key is taken as readable; the SSH client's own tests read real ones.
    options.identities = [](const DeploymentServer&) { return SharedResult<>::completed(); };
    options.defaultOpener = [this](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
      co_return std::make_shared<RefusingConnection>(remoteRuns);
    };
    service = std::make_unique<DeploymentService>(
        [this] { return SharedResult<std::optional<QString>>::completed(m_text); },
        [this](const QString& t) {
          m_text = t;
          return SharedResult<>::completed();
        },
        options);
    service->load();
    test::drainEvents();
  }

  DeploymentScreen* show(const QString& language = QStringLiteral("en"),
                         DeploymentScreenActions actions = {}) {
    screen = deploymenttest::showDeploymentPage(window, *service, language, std::move(actions), {1100, 760});
    return screen;
  }

  template <typename T = QWidget>
  T* find(const QString& name) {
    return window->findChild<T*>(name);
  }
  QLineEdit* field(const char* name) {
    return find<QLineEdit>(QStringLiteral("deployment-") + QLatin1String(name));
  }
  QString error(const char* line) { return find<QLabel>(QLatin1String(line))->text(); }

  ModalDialogHost* openServerDialog(std::optional<DeploymentServer> server) {
    DeploymentServerDialogEnvironment environment;
    environment.defaultSni = QStringLiteral("www.example.org");
    environment.chooseFile = [this](QWidget*) { return SharedResult<QString>::completed(chosenFile); };
    ModalDialogHost* host = showDeploymentServerDialog(screen, *service, std::move(server), environment);
    test::settleUi();
    return host;
  }

  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
  }

  void save() {
    find<QPushButton>(QStringLiteral("deployment-server-save"))->click();
    test::drainEvents();
    test::settleUi();
  }

  QString m_text;
  std::shared_ptr<int> remoteRuns = std::make_shared<int>(0);
  QString chosenFile;
  QTemporaryDir files;
  std::unique_ptr<DeploymentService> service;
  std::unique_ptr<QWidget> window;
  DeploymentScreen* screen = nullptr;
};

TEST_F(DeploymentDialogsTest, AddingStartsFromDefaultsAndSavesOnlyAValidServer) {
  start({});
  show();
  QPointer<ModalDialogHost> host = openServerDialog(std::nullopt);
  EXPECT_EQ(field("username")->text(), "root");
  EXPECT_EQ(field("sshPort")->text(), "22");
  EXPECT_EQ(field("port")->text(), "443");
  EXPECT_EQ(field("sni")->text(), "www.example.org");
  EXPECT_EQ(find<QComboBox>(QStringLiteral("deployment-sshAuth"))->currentIndex(), 0);
  EXPECT_EQ(field("password")->echoMode(), QLineEdit::Password);

  field("name")->setText(QStringLiteral("Tokyo"));
  field("host")->setText(QStringLiteral(" Example.COM. "));
  save();
  EXPECT_EQ(error("deployment-server-error"), "SSH password is required");
  EXPECT_TRUE(service->servers().empty());

  // Ports as typed: only plain decimal digits count; the rest reads as 0 and is refused.
  field("password")->setText(QStringLiteral(" pw "));
  struct PortCase {
    QString text;
    bool saves;
  };
  for (const PortCase& c : std::vector<PortCase>{{QStringLiteral("-1"), false},
                                                 {QStringLiteral("65536"), false},
                                                 {QString::fromUtf8("２２"), false},
                                                 {QStringLiteral("2 2"), false},
                                                 {QStringLiteral(" 022 "), true}}) {
    field("sshPort")->setText(c.text);
    save();
    EXPECT_EQ(service->servers().size(), c.saves ? 1u : 0u) << c.text.toStdString();
    if (!c.saves) {
      EXPECT_EQ(error("deployment-server-error"), "Invalid or conflicting ports");
    }
  }
  EXPECT_TRUE(host.isNull());
  ASSERT_EQ(service->servers().size(), 1u);
  const DeploymentServer saved = service->servers().front();
  EXPECT_EQ(saved.host, "example.com");
  EXPECT_EQ(saved.sshPort, 22);
  EXPECT_EQ(saved.password, " pw ");  // as typed
  EXPECT_EQ(saved.sni, "www.example.org");
  EXPECT_FALSE(saved.id.isEmpty());
  EXPECT_TRUE(find(QStringLiteral("deployment-server-") + saved.id) != nullptr);
}

TEST_F(DeploymentDialogsTest, EditingKeepsSecretsAndLocksDeployedSettings) {
  DeploymentServer stored = readyServer();
  stored.fingerprint = QStringLiteral("SHA256:pinnedkeyfingerprint");
  stored.links = {makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8443)};
  start({stored});
  show();
  QPointer<ModalDialogHost> host = openServerDialog(stored);
  for (const char* locked : {"host", "sshPort", "port", "sni", "tlsName"})
    EXPECT_FALSE(field(locked)->isEnabled()) << locked;
  EXPECT_FALSE(find(QStringLiteral("deployment-tlsMode"))->isEnabled());
  EXPECT_TRUE(field("name")->isEnabled());
  EXPECT_EQ(field("password")->text(), "");  // a stored password is never shown
  EXPECT_EQ(field("hostKey")->text(), "SHA256:pinnedkeyfingerprint");
  EXPECT_TRUE(field("hostKey")->isReadOnly());

  field("name")->setText(QStringLiteral("Tokyo 2"));
  save();
  ASSERT_TRUE(host.isNull());
  EXPECT_EQ(service->servers().front().name, "Tokyo 2");
  EXPECT_EQ(service->servers().front().password, stored.password);
  EXPECT_EQ(service->servers().front().fingerprint, stored.fingerprint);

  openServerDialog(service->servers().front());
  field("password")->setText(QStringLiteral(" typed "));
  save();
  EXPECT_EQ(service->servers().front().password, " typed ");
}

TEST_F(DeploymentDialogsTest, PrivateKeyFieldsKeepReplaceOrClearTheStoredOnes) {
  DeploymentServer stored = readyServer();
  stored.privateKey.clear();  // not deployed: nothing is locked
  stored.authMethod = DeploymentAuthMethod::privateKey;
  stored.password.clear();
  stored.sshPrivateKey =
      QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nold\n-----END OPENSSH PRIVATE KEY-----");
  stored.sshKeyPassphrase = QStringLiteral("old pass");
  start({stored});
  show();

  openServerDialog(stored);
  save();  // blank key and passphrase: both stay
  EXPECT_EQ(service->servers().front().sshPrivateKey, stored.sshPrivateKey);
  EXPECT_EQ(service->servers().front().sshKeyPassphrase, "old pass");

  openServerDialog(service->servers().front());
  auto* clear = find<QCheckBox>(QStringLiteral("deployment-clear-passphrase"));
  ASSERT_NE(clear, nullptr);
  clear->setChecked(true);
  EXPECT_FALSE(field("sshKeyPassphrase")->isEnabled());
  save();
  EXPECT_EQ(service->servers().front().sshKeyPassphrase, "");

  // A new key with a blank passphrase field stores an empty passphrase.
  DeploymentServer withPassphrase = service->servers().front();
  withPassphrase.sshKeyPassphrase = QStringLiteral("again");
  start({withPassphrase});
  show();
  openServerDialog(withPassphrase);
  find<QPlainTextEdit>(QStringLiteral("deployment-sshPrivateKey"))
      ->setPlainText(QStringLiteral("  new key  "));
  save();
  EXPECT_EQ(service->servers().front().sshPrivateKey, "new key");
  EXPECT_EQ(service->servers().front().sshKeyPassphrase, "");
}

TEST_F(DeploymentDialogsTest, ImportedFilesAreSmallTextOnly) {
  start({});
  show();
  openServerDialog(std::nullopt);
  find<QComboBox>(QStringLiteral("deployment-sshAuth"))->setCurrentIndex(1);
  emit find<QComboBox>(QStringLiteral("deployment-sshAuth"))->activated(1);
  const QString keyMessage =
      QStringLiteral("Cannot read the key file. Choose an OpenSSH / PEM text private key up to 64 KiB.");
  struct FileCase {
    const char* name;
    QByteArray bytes;
    bool accepted;
  };
  QByteArray utf16;
  for (char c : QByteArray("-----BEGIN")) utf16.append(c).append('\0');
  const std::vector<FileCase> cases = {
      {"big.key", QByteArray(65537, 'k'), false},
      {"binary.key", QByteArray("\x00\x01\xff\xfe", 4), false},
      {"latin1.key", QByteArray("cl\xe9", 3), false},
      {"utf16.key", utf16, false},
      {"limit.key", QByteArray(65536, 'k'), true},
  };
  for (const FileCase& c : cases) {
    find<QPlainTextEdit>(QStringLiteral("deployment-sshPrivateKey"))->clear();
    chosenFile = writeFile(QLatin1String(c.name), c.bytes);
    find<QPushButton>(QStringLiteral("deployment-import-key"))->click();
    test::drainEvents();
    EXPECT_EQ(error("deployment-server-error"), c.accepted ? QString() : keyMessage) << c.name;
    EXPECT_EQ(find<QPlainTextEdit>(QStringLiteral("deployment-sshPrivateKey"))->toPlainText().size(),
              c.accepted ? c.bytes.size() : 0)
        << c.name;
  }

  // The certificate limit is 256 KiB, its file name shown; one byte more is refused.
  find<QToolButton>(QStringLiteral("deployment-tls-section"))->click();
  auto* mode = find<QComboBox>(QStringLiteral("deployment-tlsMode"));
  mode->setCurrentIndex(1);
  emit mode->activated(1);
  chosenFile = writeFile(QStringLiteral("chain.pem"), QByteArray(262144, 'c'));
  find<QPushButton>(QStringLiteral("deployment-import-tlsCert"))->click();
  test::drainEvents();
  EXPECT_EQ(error("deployment-server-error"), "");
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-tlsCert-file"))->toolTip(), "chain.pem");
  chosenFile = writeFile(QStringLiteral("big.pem"), QByteArray(262145, 'c'));
  find<QPushButton>(QStringLiteral("deployment-import-tlsCert"))->click();
  test::drainEvents();
  EXPECT_TRUE(error("deployment-server-error").startsWith(QStringLiteral("Cannot read file.")));
  EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-tlsCert-file"))->toolTip(), "chain.pem");
}

struct Generated {
  SharedResult<std::optional<DeploymentLinkChoice>> answer;
  ModalDialogHost* host = nullptr;
};

TEST_F(DeploymentDialogsTest, GenerateDialogSuggestsPortsAndChecksInOrder) {
  DeploymentServer server = readyServer();
  server.links = {makeLink(DeploymentProtocol::vless, deploymentRandomUuid()),
                  makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080)};
  start({server});
  show();
  bool online = false;
  std::function<void()> sharingChanged;
  DeploymentSharingView sharing;
  sharing.supported = true;
  sharing.localExitAvailable = [&online](const QString&) { return online; };
  sharing.deviceName = [] { return QStringLiteral("desk"); };
  sharing.watch = [&sharingChanged](QObject*, std::function<void()> onChange) { sharingChanged = onChange; };
  std::vector<std::pair<DeploymentProtocol, bool>> asked;
  auto suggestion = [&](DeploymentProtocol kind, bool local) {
    asked.emplace_back(kind, local);
    return service->nextPort(server.id, kind, local);
  };
  Generated g;
  g.answer = showDeploymentGenerateDialog(screen, server, suggestion, sharing, &g.host);
  test::settleUi();
  auto* name = find<QLineEdit>(QStringLiteral("deployment-linkName"));
  auto* port = find<QLineEdit>(QStringLiteral("deployment-linkPort"));
  auto* kind = find<QComboBox>(QStringLiteral("deployment-linkType"));
  auto* exit = find<QComboBox>(QStringLiteral("deployment-networkExit"));
  EXPECT_EQ(name->text(), "Tokyo-3");
  EXPECT_EQ(port->text(), "443");
  EXPECT_FALSE(port->isEnabled());
  EXPECT_EQ(kind->count(), 11);
  EXPECT_TRUE(find(QStringLiteral("deployment-sharing-enable"))->isVisible());

  auto choose = [](QComboBox* box, int index) {
    box->setCurrentIndex(index);
    emit box->activated(index);
  };
  choose(kind, kind->findData(int(DeploymentProtocol::socks5)));
  EXPECT_EQ(port->text(), "1080");  // shares the socks5 link's port
  EXPECT_TRUE(port->isEnabled());
  EXPECT_TRUE(
      find<QLabel>(QStringLiteral("deployment-kind-notes"))->text().contains(QStringLiteral("not encrypt")));
  choose(kind, kind->findData(int(DeploymentProtocol::vless)));
  EXPECT_EQ(port->text(), "443");

  auto generate = [this] {
    find<QPushButton>(QStringLiteral("deployment-generate-confirm"))->click();
    test::drainEvents();
    return error("deployment-generate-error");
  };
  name->setText(QStringLiteral("  "));
  EXPECT_EQ(generate(), "Enter a node name");
  name->setText(QStringLiteral("  Edge  "));
  choose(kind, kind->findData(int(DeploymentProtocol::http)));
  struct PortCase {
    QString text;
    bool usable;
  };
  for (const PortCase& c : std::vector<PortCase>{{QStringLiteral("22"), false},
                                                 {QStringLiteral("0"), false},
                                                 {QStringLiteral("65536"), false},
                                                 {QStringLiteral("1080"), false},
                                                 {QStringLiteral("abc"), false}}) {
    port->setText(c.text);
    EXPECT_EQ(generate(), "Invalid or occupied node port") << c.text.toStdString();
  }
  EXPECT_FALSE(g.answer.isDone());

  // The local exit follows the tunnel while the dialog is open.
  online = true;
  sharingChanged();
  EXPECT_FALSE(find(QStringLiteral("deployment-sharing-enable"))->isVisible());
  choose(exit, 1);
  EXPECT_TRUE(exit->itemText(1).endsWith(QStringLiteral(" · desk")));
  EXPECT_EQ(asked.back(), std::make_pair(DeploymentProtocol::http, true));
  online = false;
  sharingChanged();
  EXPECT_EQ(generate(), "The sharing tunnel is not online");
  online = true;
  sharingChanged();
  port->setText(QStringLiteral("18080"));
  generate();
  ASSERT_TRUE(test::settle(g.answer));
  ASSERT_TRUE(g.answer.get().has_value());
  EXPECT_EQ(g.answer.get()->name, "Edge");
  EXPECT_EQ(g.answer.get()->protocol, DeploymentProtocol::http);
  EXPECT_EQ(g.answer.get()->port, 18080);
  EXPECT_TRUE(g.answer.get()->usesLocalNetwork);
}

TEST_F(DeploymentDialogsTest, GenerateChecksTlsSettingsBeforeThePort) {
  DeploymentServer server = readyServer();
  server.tlsMode = QStringLiteral("existing");
  server.tlsSource = QStringLiteral("remote");
  server.tlsName = QStringLiteral("vpn.example.com");  // no certificate paths yet
  start({server});
  show();
  Generated g;
  g.answer = showDeploymentGenerateDialog(screen, server, {}, {}, &g.host);
  test::settleUi();
  EXPECT_EQ(find(QStringLiteral("deployment-networkExit")), nullptr);  // sharing not supported
  auto* kind = find<QComboBox>(QStringLiteral("deployment-linkType"));
  kind->setCurrentIndex(kind->findData(int(DeploymentProtocol::trojan)));
  emit kind->activated(kind->currentIndex());
  find<QLineEdit>(QStringLiteral("deployment-linkPort"))->setText(QStringLiteral("22"));
  find<QPushButton>(QStringLiteral("deployment-generate-confirm"))->click();
  EXPECT_EQ(error("deployment-generate-error"), "Configure remote certificate/key paths");
  find<QPushButton>(QStringLiteral("deployment-generate-cancel"))->click();
  ASSERT_TRUE(test::settle(g.answer));
  EXPECT_FALSE(g.answer.get().has_value());
}

class DeploymentLinkTableTest : public DeploymentDialogsTest {
 protected:
  QToolButton* action(const char* prefix, const QString& linkId) {
    return find<QToolButton>(QStringLiteral("deployment-") + QLatin1String(prefix) + linkId);
  }
};

TEST_F(DeploymentLinkTableTest, RowsFollowEachLinksState) {
  DeploymentServer server = readyServer();
  DeploymentLink plain = makeLink(DeploymentProtocol::vless, deploymentRandomUuid());
  DeploymentLink missing = makeLink(DeploymentProtocol::wireguard, deploymentRandomUuid(), 51820);
  DeploymentLink here = makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080);
  here.egressDeviceId = QStringLiteral("this-pc");
  here.egressDeviceName = QStringLiteral("desk");
  DeploymentLink elsewhere = makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8080);
  elsewhere.egressDeviceId = QStringLiteral("other-pc");
  elsewhere.egressDeviceName = QStringLiteral("laptop");
  DeploymentLink off = elsewhere;
  off.uuid = deploymentRandomUuid();
  off.port = 8081;
  off.enabled = false;
  server.links = {plain, missing, here, elsewhere, off};
  server.pendingDeletionId = elsewhere.id();
  server.deletionStatus = QStringLiteral("failed");
  start({server});
  DeploymentScreenActions actions;
  actions.sharing.supported = true;
  actions.sharingDevice = [] { return std::make_pair(QStringLiteral("this-pc"), QStringLiteral("desk")); };
  actions.sharingStateLabel = [](const QObject*, const QString&) { return QStringLiteral("Tunnel online"); };
  actions.addToNodes = [](const QString&, const QString&) { return SharedResult<>::completed(); };
  show(QStringLiteral("en"), actions)->toggle(server.id);
  test::settleUi();

  struct RowCase {
    QString id;
    QString network;
    QString protocol;
    bool toggle;
    bool share;
    bool rename;
    bool remove;
  };
  const std::vector<RowCase> rows = {
      {plain.id(), "Node network", "VLESS Vision + Reality · 443", false, true, false, true},
      {missing.id(), "Node network", "WireGuard · 51820", false, false, false, true},
      {here.id(), "Local network · desk · Tunnel online", "SOCKS5 · 1080", true, true, false, true},
      {elsewhere.id(), "Local network · laptop · Other device", "HTTP · 8080", true, false, false, true},
      {off.id(), "Local network · laptop · Disabled", "HTTP · 8081", true, true, false, false},
  };
  for (const RowCase& r : rows) {
    const std::string id = r.id.toStdString();
    ASSERT_NE(find(QStringLiteral("deployment-link-") + r.id), nullptr) << id;
    EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-link-network-") + r.id)->text(), r.network) << id;
    EXPECT_EQ(find<QLabel>(QStringLiteral("deployment-link-protocol-") + r.id)->text(), r.protocol) << id;
    EXPECT_EQ(action("toggle-sharing-link-", r.id)->isVisible(), r.toggle) << id;
    for (const char* share : {"qr-", "copy-", "add-"})
      EXPECT_EQ(action(share, r.id)->isEnabled(), r.share) << id;
    // A pending deletion disables rename everywhere and delete on the other links.
    EXPECT_EQ(action("rename-link-", r.id)->isEnabled(), r.rename) << id;
    EXPECT_EQ(action("delete-link-", r.id)->isEnabled(), r.id == elsewhere.id()) << id;
  }
  EXPECT_EQ(action("delete-link-", elsewhere.id())->toolTip(), "Retry link deletion");
  EXPECT_TRUE(find<QLabel>(QStringLiteral("deployment-link-protocol-") + elsewhere.id())
                  ->toolTip()
                  .endsWith(QStringLiteral("Link deletion is incomplete. Please retry.")));
  EXPECT_EQ(action("toggle-sharing-link-", off.id())->toolTip(), "Enable link");
  EXPECT_EQ(find<OverflowTooltipText>(QStringLiteral("deployment-link-name-") + missing.id())->shownTooltip(),
            "Export information is missing; this link can still be renamed or deleted");
  test::saveScreenshot(*window, QStringLiteral("deployment-link-rows-en"));
}

TEST_F(DeploymentLinkTableTest, QrCopyAndAddUseTheShareLink) {
  DeploymentServer server = readyServer();
  DeploymentLink link = makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8443);
  server.links = {link};
  start({server});
  const QString share = server.linkFor(link);
  std::vector<std::pair<QString, QString>> added;
  SharedResult<> adding;
  DeploymentScreenActions actions;
  actions.addToNodes = [&](const QString& text, const QString& name) {
    added.emplace_back(text, name);
    return adding;
  };
  show(QStringLiteral("en"), actions)->toggle(server.id);
  test::settleUi();

  action("copy-", link.id())->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), share);

  // A second press while the first add runs does nothing; the button comes back after a failure.
  action("add-", link.id())->click();
  EXPECT_FALSE(action("add-", link.id())->isEnabled());
  action("add-", link.id())->click();
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(added.front(), std::make_pair(share, link.name));
  adding.fail(std::make_exception_ptr(std::runtime_error("already present")));
  test::drainEvents();
  EXPECT_TRUE(action("add-", link.id())->isEnabled());

  // The code on screen reads back as the share link.
  action("qr-", link.id())->click();
  test::settleUi();
  auto* code = find<DeploymentQrCode>(QStringLiteral("deployment-qr-code"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->accessibleName(), "Node QR code");
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  code->grab().toImage().save(&buffer, "PNG");
  EXPECT_EQ(decodeNodeQrImageNow(png), share);
  test::saveScreenshot(*window, QStringLiteral("deployment-qr-en"));
  find<QPushButton>(QStringLiteral("deployment-qr-close"))->click();
}

TEST_F(DeploymentLinkTableTest, ALinkTooLongForACodeShowsAMessage) {
  DeploymentServer server = readyServer();
  // Account names come from the server and have no length limit of their own.
  DeploymentLink shortLink = makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8443);
  DeploymentLink longLink = makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8444);
  longLink.name = QString(3000, QLatin1Char('n'));
  server.links = {shortLink, longLink};
  start({server});
  show(QStringLiteral("en"), {})->toggle(server.id);
  test::settleUi();
  for (const auto& [link, fits] : {std::pair{shortLink, true}, std::pair{longLink, false}}) {
    action("qr-", link.id())->click();
    test::settleUi();
    const auto* code = find<DeploymentQrCode>(QStringLiteral("deployment-qr-code"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->isVisible(), fits) << link.port;
    EXPECT_EQ(code->modules() > 0, fits) << link.port;
    const auto* message = find<QLabel>(QStringLiteral("deployment-qr-too-long"));
    EXPECT_EQ(message != nullptr && message->isVisible(), !fits) << link.port;
    if (message) {
      EXPECT_EQ(message->text(), "Link too long for a QR code. Copy the link instead.");
    }
    find<QPushButton>(QStringLiteral("deployment-qr-close"))->click();
    test::settleUi();
  }
}

TEST_F(DeploymentLinkTableTest, DeletionAsksUnlessRetrying) {
  DeploymentServer pending = readyServer();
  DeploymentLink stuck = makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080);
  pending.links = {stuck};
  pending.pendingDeletionId = stuck.id();
  pending.deletionStatus = QStringLiteral("failed");
  DeploymentServer other = readyServer();
  other.id = deploymentRandomUuid();
  other.host = QStringLiteral("203.0.113.8");
  DeploymentLink kept = makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8080);
  other.links = {kept};
  DeploymentServer generating = readyServer();
  generating.id = deploymentRandomUuid();
  generating.host = QStringLiteral("203.0.113.9");
  DeploymentLink waiting = makeLink(DeploymentProtocol::ss, deploymentRandomUuid(), 8388);
  generating.links = {waiting};
  generating.pendingLink = makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8081);
  start({pending, other, generating});
  DeploymentScreen* page = show();
  for (const DeploymentServer& s : {pending, other, generating}) page->toggle(s.id);
  test::settleUi();

  // A pending link on the server: no rename, no delete.
  EXPECT_FALSE(action("rename-link-", waiting.id())->isEnabled());
  EXPECT_FALSE(action("delete-link-", waiting.id())->isEnabled());

  action("delete-link-", kept.id())->click();
  test::settleUi();
  auto* message = find<QLabel>(QStringLiteral("confirmation-message"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(
      message->text().startsWith(QStringLiteral("Delete \"") + kept.name + QStringLiteral("\" from")));
  find<QPushButton>(QStringLiteral("confirmation-cancel"))->click();
  test::drainEvents();
  EXPECT_EQ(*remoteRuns, 0);
  EXPECT_EQ(service->busyServerId(), std::nullopt);

  // The retry goes straight to the server and fails there; the link stays pending.
  action("delete-link-", stuck.id())->click();
  test::settleUi();
  EXPECT_EQ(find(QStringLiteral("confirmation-dialog")), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return *remoteRuns > 0 && !service->busyServerId(); }));
  test::drainEvents();
  EXPECT_EQ(service->server(pending.id).pendingDeletionId, stuck.id());
  EXPECT_TRUE(action("delete-link-", stuck.id())->isEnabled());
}

TEST_F(DeploymentLinkTableTest, RenameAnswersOnlyATrimmedName) {
  DeploymentServer server = readyServer();
  DeploymentLink link = makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080);
  server.links = {link};
  start({server});
  show()->toggle(server.id);
  test::settleUi();
  action("rename-link-", link.id())->click();
  test::settleUi();
  auto* name = find<QLineEdit>(QStringLiteral("deployment-rename-name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), link.name);
  EXPECT_EQ(name->maxLength(), 200);
  name->setText(QStringLiteral("   "));
  find<QPushButton>(QStringLiteral("deployment-rename-save"))->click();
  test::settleUi();
  EXPECT_NE(find(QStringLiteral("deployment-rename-name")), nullptr);  // still open
  find<QPushButton>(QStringLiteral("deployment-rename-cancel"))->click();
  test::drainEvents();
  EXPECT_EQ(service->busyServerId(), std::nullopt);
  EXPECT_EQ(service->servers().front().links.front().name, link.name);
}

TEST_F(DeploymentDialogsTest, Screenshots) {
  DeploymentServer stored = readyServer();
  stored.fingerprint = QStringLiteral("SHA256:Vb0rJq8xW2mE3s1fQ9pL7kD4nH6tY5uC0aZ8gR2iO1w");
  stored.links = {makeLink(DeploymentProtocol::vless, deploymentRandomUuid()),
                  makeLink(DeploymentProtocol::hysteria2, deploymentRandomUuid(), 8444)};
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")}) {
    start({stored});
    show(language);
    ModalDialogHost* add = openServerDialog(std::nullopt);
    test::saveScreenshot(*window, QStringLiteral("deployment-server-add-") + language);
    add->close();
    test::drainEvents();
    DeploymentServer tls = stored;
    tls.links.clear();
    tls.tlsMode = QStringLiteral("existing");
    tls.tlsSource = QStringLiteral("local");
    tls.tlsName = QStringLiteral("vpn.example.com");
    ModalDialogHost* edit = openServerDialog(tls);
    find<QToolButton>(QStringLiteral("deployment-tls-section"))->click();
    test::settleUi();
    find<QScrollArea>(QStringLiteral("deployment-server-scroll"))
        ->ensureWidgetVisible(find(QStringLiteral("deployment-check-certificate")));
    test::settleUi();
    test::saveScreenshot(*window, QStringLiteral("deployment-server-edit-") + language);
    edit->close();
    test::drainEvents();
    Generated g;
    DeploymentSharingView sharing;
    sharing.supported = true;
    sharing.deviceName = [] { return QStringLiteral("desk"); };
    g.answer = showDeploymentGenerateDialog(screen, stored, {}, sharing, &g.host);
    test::settleUi();
    test::saveScreenshot(*window, QStringLiteral("deployment-generate-") + language);
    g.host->close();
    test::drainEvents();
    screen->toggle(stored.id);
    test::settleUi();
    test::saveScreenshot(*window, QStringLiteral("deployment-link-table-") + language);
    find<QToolButton>(QStringLiteral("deployment-qr-") + stored.links.front().id())->click();
    test::settleUi();
    test::saveScreenshot(*window, QStringLiteral("deployment-qr-") + language);
  }
}

}  // namespace
}  // namespace zelk
