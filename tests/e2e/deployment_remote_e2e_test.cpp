// The deployment page of the real program maintaining a deployed server over
// real SSH: links generated, renamed and deleted on the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryFile>
#include <QUrl>

#include "core/storage/box_store.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/deployment_page_steps.h"
#include "tests/features/deployment/support/deployment_remote_fixture.h"
#include "tests/support/ci_skips.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using deploymenttest::RemoteServer;
using role::kButton;
using role::kText;

// A loaded machine can stretch the real server's key exchanges to tens of
// seconds; only a failing run waits this long.
constexpr int kRemoteWaitMs = 120000;

// Replaces a text field's contents as a user would.
void retype(UiDriver& ui, const Control& field, const QString& text) {
  ASSERT_TRUE(ui.click(field));
  ui.key({QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
  ui.x().type(text);
  ASSERT_TRUE(test::waitUntil([&] { return ui.text(field) == text; })) << ui.text(field).toStdString();
}

struct Generated {
  QString kindLabel;  // as the dialog's "Link type" lists it
  QString name;
  QString xrayProtocol;  // of the inbound the server gets
  QStringList firewall;  // the ports' transports opened ("tcp", "udp")
  bool makesKeys;        // the server makes the client's key pair
  int port = 0;          // typed over the suggestion when set
};

// Generates a link through the dialog; returns the port the dialog suggested.
int generateThroughTheDialog(UiDriver& ui, const Generated& link) {
  const auto generate = ui.waitFor({.name = QStringLiteral("Generate link"), .role = kButton});
  EXPECT_TRUE(generate) << ui.failure().toStdString();
  if (!generate) return 0;
  ui.activate(*generate);
  // A combo box reads as its current choice; the kind starts at VLESS Reality.
  const auto kind = ui.waitFor({.name = QStringLiteral("VLESS Vision + Reality"), .role = role::kComboBox});
  EXPECT_TRUE(kind) << ui.failure().toStdString() << ui.dump().toStdString();
  if (!kind) return 0;
  ui.click(*kind);
  // The list's items are placed once its popup opens.
  std::optional<Control> item;
  EXPECT_TRUE(test::waitUntil([&] {
    item = ui.find({.name = link.kindLabel, .role = role::kListItem});
    return item && ui.info(*item).extents.top() > 0;
  })) << ui.dump().toStdString();
  if (!item) return 0;
  ui.click(*item);
  EXPECT_TRUE(ui.waitFor({.name = link.kindLabel, .role = role::kComboBox})) << ui.failure().toStdString();
  const auto port = ui.waitFor({.name = QStringLiteral("Node port"), .role = kText});
  const auto name = ui.waitFor({.name = QStringLiteral("Node name"), .role = kText});
  EXPECT_TRUE(port && name) << ui.failure().toStdString();
  if (!port || !name) return 0;
  // The port, fixed for the Reality listener, opens with the suggestion for the kind chosen.
  EXPECT_TRUE(test::waitUntil([&] { return ui.info(*port).enabled; })) << ui.dump().toStdString();
  const int suggested = ui.text(*port).toInt();
  EXPECT_GT(suggested, 0) << ui.text(*port).toStdString();
  if (link.port != 0) retype(ui, *port, QString::number(link.port));
  retype(ui, *name, link.name);
  const auto confirm = lastOf(ui, QStringLiteral("Generate link"), kButton);
  EXPECT_TRUE(confirm) << ui.dump().toStdString();
  if (!confirm) return 0;
  ui.activate(*confirm);
  EXPECT_TRUE(ui.waitGone({.name = QStringLiteral("Node port"), .role = kText}))
      << ui.failure().toStdString();
  return link.port != 0 ? link.port : suggested;
}

// A deployed server is maintained from its card over real SSH: a check finds
// the deployment and pins the host key, links of several kinds are generated
// on the server (their listeners, keys and firewall ports), one is renamed in
// place without a restart and one deleted with its listener. Afterwards no
// secret is in any log the program or the server kept.
TEST(DeploymentRemotePage, LinksAreGeneratedRenamedAndDeletedOnTheServer) {
  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  const DeploymentServer server = remote.deploy(remote.record());
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Ready")})) << ui.failure().toStdString();

  // The check reads the deployment back and opens the card.
  const auto test = ui.waitFor({.name = QStringLiteral("Test SSH"), .role = kButton});
  ASSERT_TRUE(test) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*test));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Deployment detected; loaded 0 links")}, kRemoteWaitMs))
      << ui.failure().toStdString() << remote.sshd.log().right(3000).toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("No generated links")})) << ui.failure().toStdString();
  remote.takeCalls();

  // Its log shows the host key it trusted on first use, as sshd reports it.
  const auto logs = ui.waitFor({.name = QStringLiteral("Logs"), .role = kButton});
  ASSERT_TRUE(logs) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*logs));
  const QString pinned =
      QStringLiteral("SSH host key trusted on first use: ") + remote.sshd.hostKeyFingerprint();
  ASSERT_TRUE(test::waitUntil([&] {
    for (const ControlInfo& info : ui.tree())
      if (info.showing &&
          (info.name.contains(pinned) || (info.role == kText && ui.text(info.control).contains(pinned))))
        return true;
    return false;
  })) << ui.dump().toStdString();
  // The dialog's "Close", not the window's.
  const auto close = lastOf(ui, QStringLiteral("Close"), kButton);
  ASSERT_TRUE(close) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*close));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Deployment log"), .role = kText}))
      << ui.failure().toStdString();

  // clang-format off
  const std::vector<Generated> kinds = {
      {QStringLiteral("SOCKS5"), QStringLiteral("Office socks"), QStringLiteral("socks"),
       {QStringLiteral("tcp"), QStringLiteral("udp")}, false},
      {QStringLiteral("WireGuard"), QStringLiteral("Laptop wg"), QStringLiteral("wireguard"),
       {QStringLiteral("udp")}, true},
      {QStringLiteral("Trojan + TLS"), QStringLiteral("Trojan tls"), QStringLiteral("trojan"),
       {QStringLiteral("tcp")}, false},
  };
  // clang-format on
  std::map<QString, int> ports;
  for (const Generated& kind : kinds) {
    SCOPED_TRACE(kind.kindLabel.toStdString());
    const int port = generateThroughTheDialog(ui, kind);
    ASSERT_NE(port, 0);
    ports[kind.name] = port;
    ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link generated. Copy it or add it to your nodes.")},
                           kRemoteWaitMs))
        << ui.failure().toStdString() << remote.box.log().toStdString();
    // The notice found may still be the previous kind's, shown while this
    // generation runs on: the row is what says this one has ended.
    ASSERT_TRUE(ui.waitFor({.name = kind.name}, kRemoteWaitMs)) << ui.failure().toStdString();
    ASSERT_TRUE(ui.waitFor({.name = kind.kindLabel + QStringLiteral(" · ") + QString::number(port)}))
        << ui.failure().toStdString();

    // The server listens for it, restarted, with its ports open.
    ASSERT_FALSE(remote.inbound(port, kind.xrayProtocol).is_null()) << remote.config().dump(2);
    const QString calls = remote.takeCalls();
    EXPECT_TRUE(calls.contains(QStringLiteral("systemctl restart xray\n"))) << calls.toStdString();
    for (const QString& transport : kind.firewall) {
      const QString open = QStringLiteral("ufw allow %1/%2\n").arg(port).arg(transport);
      EXPECT_TRUE(calls.contains(open)) << open.toStdString() << calls.toStdString();
    }
    EXPECT_EQ(calls.contains(QStringLiteral("xray x25519")), kind.makesKeys) << calls.toStdString();
  }

  // Rename: the new name reaches the server's document; nothing restarts.
  ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QStringLiteral("Laptop wg"), QStringLiteral("Rename")));
  const auto field = ui.waitFor({.name = QStringLiteral("Node name"), .role = kText});
  ASSERT_TRUE(field) << ui.failure().toStdString();
  EXPECT_EQ(ui.text(*field), "Laptop wg");
  ASSERT_NO_FATAL_FAILURE(retype(ui, *field, QStringLiteral("  Home wg ")));
  const auto save = ui.waitFor({.name = QStringLiteral("Save"), .role = kButton});
  ASSERT_TRUE(save) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*save));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Home wg")}, kRemoteWaitMs)) << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Laptop wg")})) << ui.failure().toStdString();
  {
    const std::string document = remote.config().dump();
    EXPECT_NE(document.find("\"Home wg\""), std::string::npos) << document;
    EXPECT_EQ(document.find("Laptop wg"), std::string::npos) << document;
    const QString calls = remote.takeCalls();
    EXPECT_FALSE(calls.contains(QStringLiteral("systemctl restart"))) << calls.toStdString();
  }

  // Delete: asked first, then the listener leaves the server and the row the card.
  ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QStringLiteral("Office socks"), QStringLiteral("Delete link")));
  ASSERT_TRUE(ui.waitFor(
      {.name = QStringLiteral("Delete \"Office socks\" from this device and the server configuration? Shared "
                              "or imported copies will stop working. Other links will remain.")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  const auto confirm = lastOf(ui, QStringLiteral("Delete link"), kButton);
  ASSERT_TRUE(confirm) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*confirm));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link deleted from server")}, kRemoteWaitMs))
      << ui.failure().toStdString() << remote.box.log().toStdString();
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Office socks")})) << ui.failure().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Ready")}));
  EXPECT_TRUE(remote.inbound(ports[QStringLiteral("Office socks")], QStringLiteral("socks")).is_null())
      << remote.config().dump(2);
  EXPECT_FALSE(remote.inbound(ports[QStringLiteral("Laptop wg")], QStringLiteral("wireguard")).is_null())
      << remote.config().dump(2);
  EXPECT_TRUE(remote.takeCalls().contains(QStringLiteral("systemctl restart xray\n")));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();

  // What is stored: the server's host key pinned, the renamed link with the
  // client keys the server made, the deleted one gone.
  const std::vector<DeploymentServer> stored = storedServers();
  ASSERT_EQ(stored.size(), 1u);
  const DeploymentServer& kept = stored.front();
  EXPECT_EQ(kept.fingerprint, remote.sshd.hostKeyFingerprint());
  EXPECT_EQ(kept.status, "ready");
  EXPECT_EQ(kept.lastError, "");
  ASSERT_EQ(kept.links.size(), 2u);
  const DeploymentLink& wireguard = kept.links.front();
  EXPECT_EQ(wireguard.name, "Home wg");
  EXPECT_EQ(wireguard.protocol, DeploymentProtocol::wireguard);
  EXPECT_EQ(wireguard.clientAddress, "10.66.0.2");
  EXPECT_FALSE(wireguard.clientPrivateKey.isEmpty());
  EXPECT_NE(remote.config().dump().find(wireguard.clientPublicKey.toStdString()), std::string::npos);
  // The Trojan link pins the certificate the server made for itself.
  const DeploymentLink& trojan = kept.links.back();
  EXPECT_EQ(trojan.protocol, DeploymentProtocol::trojan);
  // "current" names the certificate's generation by its path on the server.
  char target[4096] = {};
  const ssize_t size =
      ::readlink(QFile::encodeName(remote.box.etc(QStringLiteral("xray/zelk-tls/current"))).constData(),
                 target, sizeof target - 1);
  ASSERT_GT(size, 0);
  QString generation = QString::fromLocal8Bit(target, int(size));
  generation.replace(QStringLiteral("/usr/local/etc/"), remote.box.etc(QString()));
  QFile certificate(generation + QStringLiteral("/cert.pem"));
  ASSERT_TRUE(certificate.open(QIODevice::ReadOnly));
  const QString pin =
      QString::fromLatin1(QSslCertificate(certificate.readAll()).digest(QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(kept.tlsFingerprint, pin);
  EXPECT_TRUE(kept.linkFor(trojan).contains(pin)) << kept.linkFor(trojan).toStdString();

  // No secret in what the program or the server logged.
  const QStringList secrets = {server.password, server.privateKey, wireguard.uuid, wireguard.clientPrivateKey,
                               trojan.uuid};
  const QStringList written = {zelk.log(), zelk.errors(), remote.sshd.log(), remote.box.log(), kept.log};
  for (const QString& secret : secrets) {
    ASSERT_FALSE(secret.isEmpty());
    for (const QString& log : written) EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
  }
}

// A server whose host key is not the recorded one (reinstalled, or someone
// in between): the check stops before logging in and shows both keys; a
// "Cancel" keeps the recorded key, only "Trust the new key" replaces it, and
// the next check goes through.
TEST(DeploymentRemotePage, AChangedHostKeyIsShownAndReplacedOnlyWhenTheUserTrustsIt) {
  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  DeploymentServer server = remote.deploy(remote.record());
  const QString recorded = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
  server.fingerprint = recorded;
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  const QString question =
      server.name +
      QStringLiteral(
          " presented another SSH host key than the one recorded for it. Unless you reinstalled the "
          "server or changed its keys, someone may be intercepting the connection: do not trust the "
          "new key.\n\nRecorded key: ") +
      recorded + QStringLiteral("\nKey presented now: ") + remote.sshd.hostKeyFingerprint();
  for (const QString& answer : {QStringLiteral("Cancel"), QStringLiteral("Trust the new key")}) {
    SCOPED_TRACE(answer.toStdString());
    const auto test = ui.waitFor({.name = QStringLiteral("Test SSH"), .role = kButton});
    ASSERT_TRUE(test) << ui.failure().toStdString();
    ASSERT_TRUE(ui.activate(*test));
    ASSERT_TRUE(ui.waitFor({.name = question}, kRemoteWaitMs))
        << ui.failure().toStdString() << ui.dump().toStdString()
        << remote.sshd.log().right(3000).toStdString();
    const auto button = lastOf(ui, answer, kButton);
    ASSERT_TRUE(button) << ui.dump().toStdString();
    ASSERT_TRUE(ui.activate(*button));
    ASSERT_TRUE(ui.waitGone({.name = question})) << ui.failure().toStdString();
  }
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("New SSH host key saved. Run the operation again.")}))
      << ui.failure().toStdString();
  EXPECT_FALSE(remote.sshd.log().contains(QStringLiteral("userauth-request")))
      << "no credential went to the server with the other key";
  const auto test = ui.waitFor({.name = QStringLiteral("Test SSH"), .role = kButton});
  ASSERT_TRUE(test) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*test));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Deployment detected; loaded 0 links")}, kRemoteWaitMs))
      << ui.failure().toStdString() << remote.sshd.log().right(3000).toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  const std::vector<DeploymentServer> stored = storedServers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().fingerprint, remote.sshd.hostKeyFingerprint());
  EXPECT_TRUE(stored.front().log.contains(QStringLiteral("SSH host key replaced by the user: ") + recorded))
      << stored.front().log.toStdString();
}

// ---- traffic through the links of a deployed server ----

DeploymentLink seededLink(DeploymentProtocol protocol, const QString& name, const QString& uuid, int port) {
  DeploymentLink link;
  link.name = name;
  link.uuid = uuid;
  link.protocol = protocol;
  link.port = port;
  link.username = QStringLiteral("zelk-") + uuid;
  return link;
}

// The verdict of the nodes table's connection column, as a screen reader
// reads a row ("Connection 12ms, Ping not tested, Available", "Connection Timeout, ...").
QString nodeVerdict(UiDriver& ui, const QString& name) {
  for (const ControlInfo& info : ui.tree())
    if (info.showing && info.name == name && info.role == role::kListItem) return info.description;
  return {};
}

// Tests the node from its row on the nodes page and waits for a verdict
// matching `expected`.
void testNodeFromItsRow(UiDriver& ui, const QString& name, const QRegularExpression& expected) {
  std::optional<Control> button;
  ASSERT_TRUE(test::waitUntil([&] {
    const QList<ControlInfo> tree = ui.tree();
    for (qsizetype i = 0; i < tree.size() && !button; ++i) {
      if (!tree[i].showing || tree[i].name != name || tree[i].role != role::kListItem) continue;
      for (qsizetype j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j)
        if (tree[j].role == kButton && tree[j].name == QStringLiteral("Test node") && tree[j].enabled)
          button = tree[j].control;
    }
    return button.has_value();
  })) << name.toStdString()
      << "\n"
      << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*button));
  EXPECT_TRUE(
      test::waitUntil([&] { return expected.match(nodeVerdict(ui, name)).hasMatch(); }, kRemoteWaitMs))
      << name.toStdString() << ": " << nodeVerdict(ui, name).toStdString();
}

void openSidebarPage(UiDriver& ui, const QString& page) {
  const auto entry = ui.waitFor({.name = page, .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
}

// Opens the server's card on the deployment page.
void expandCard(UiDriver& ui, const QString& serverName, const QString& firstLink) {
  const auto toggle = ui.waitFor({.name = serverName, .role = kButton});
  ASSERT_TRUE(toggle) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*toggle));
  ASSERT_TRUE(ui.waitFor({.name = firstLink})) << ui.failure().toStdString();
}

// The nodes the program kept, by name.
std::map<QString, Node> storedNodes() {
  BoxStore store;
  store.setFolder(seededBoxFolder());
  SharedResult<std::shared_ptr<Box>> opening = store.open(QStringLiteral("nodes_cache"));
  EXPECT_TRUE(test::settle(opening));
  std::map<QString, Node> nodes;
  if (opening.isFailed()) return nodes;
  const std::optional<BoxValue> list = opening.get()->get(BoxKey(QStringLiteral("nodes")));
  if (list && list->isList())
    for (const BoxValue& value : list->asList()) {
      const Node node = Node::fromJson(value.toJson());
      EXPECT_EQ(nodes.count(node.name), 0u) << "added twice: " << node.name.toStdString();
      nodes[node.name] = node;
    }
  SharedResult<> closing = store.closeAll();
  EXPECT_TRUE(test::settle(closing));
  return nodes;
}

// The server's socks and http links, added from their rows, carry a
// connection test through the server: its Xray is our core program serving
// the applied document's listeners with the links' accounts (started by the
// sandbox's systemctl), and the internet it reaches is the test's SOCKS5 peer
// sending the probe address to a local server answering 204. A second add
// adds nothing; once the link is deleted on the page its node's test fails.
// Links of the other kinds are imported with their server, port, credential
// and certificate pin. No secret reaches any log, the stand-in's included.
TEST(DeploymentRemotePage, AddedLinksCarryTrafficThroughTheServerUntilDeleted) {
  const QUrl probe(defaultNodeProbeUrl());
  const test::TestPki pki = test::makeTestPki(probe.host());
  test::HttpTestServer probeOrigin(&pki);
  test::UpstreamProxy internet(test::UpstreamProxy::Kind::Socks5);
  internet.redirect(probe.host(), quint16(probe.port(443)), probeOrigin.listenPort());
  QTemporaryFile ca;
  ASSERT_TRUE(ca.open());
  ca.write(pki.caPem);
  ca.flush();

  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  remote.box.serveXray(QStringLiteral(ZELK_XRAY_STAND_IN), QStringLiteral(ZELK_TEST_CORE),
                       internet.listenPort());
  DeploymentServer seeded = remote.record();
  {
    // The server's self-signed certificate, made as a deployment makes it,
    // pins the TLS links.
    const auto made = remote.box.run(DeploymentCommands::certificates(seeded));
    static const QRegularExpression pinLine(QStringLiteral("ZELK_TLS_SHA256=([a-f0-9]{64})"));
    const QRegularExpressionMatch pin = pinLine.match(made.output);
    ASSERT_TRUE(pin.hasMatch()) << made.output.toStdString();
    seeded.tlsFingerprint = pin.captured(1);
  }
  DeploymentLink wireguard = seededLink(DeploymentProtocol::wireguard, QStringLiteral("Seeded wg"),
                                        QStringLiteral("7e3c1a52-9b04-4d6f-8e21-0c5a7b9d3f14"), 51820);
  wireguard.clientPrivateKey = QStringLiteral("XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=");
  wireguard.clientPublicKey = QStringLiteral("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
  seeded.links = {seededLink(DeploymentProtocol::vless, QStringLiteral("Seeded vless"),
                             QStringLiteral("1f6a0d3e-52b7-4c98-a0e4-6d2b8f1c7a35"), 0),
                  seededLink(DeploymentProtocol::trojan, QStringLiteral("Seeded trojan"),
                             QStringLiteral("a4d81e07-3c6b-4f25-9d1a-e7b05c2f8649"), 8443),
                  seededLink(DeploymentProtocol::hysteria2, QStringLiteral("Seeded hy2"),
                             QStringLiteral("c29b7f40-8e15-4a3d-b6c2-15f9d0e4a7b8"), 8444),
                  wireguard};
  const DeploymentServer server = remote.deploy(seeded);
  {
    const auto started = remote.box.run(QStringLiteral("systemctl start xray"));
    ASSERT_EQ(started.exitCode, 0) << started.output.toStdString() << remote.box.xrayLog().toStdString();
  }
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(
      openDeploymentPage(ui, zelk,
                         {{QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE)},
                          {QStringLiteral("ZELK_STANDIN_CA"), ca.fileName()}}));
  ASSERT_NO_FATAL_FAILURE(expandCard(ui, server.name, server.links.front().name));

  // The stored links of the other kinds, added from their rows.
  for (const DeploymentLink& link : server.links)
    ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, link.name, QStringLiteral("Add to nodes")));

  // A socks and an http link made on the server, on ports free here.
  const std::vector<Generated> served = {
      {QStringLiteral("SOCKS5"),
       QStringLiteral("Served socks"),
       QStringLiteral("socks"),
       {},
       false,
       int(test::freePort())},
      {QStringLiteral("HTTP"),
       QStringLiteral("Served http"),
       QStringLiteral("http"),
       {},
       false,
       int(test::freePort())},
  };
  for (const Generated& kind : served) {
    SCOPED_TRACE(kind.kindLabel.toStdString());
    ASSERT_EQ(generateThroughTheDialog(ui, kind), kind.port);
    ASSERT_TRUE(ui.waitFor({.name = kind.kindLabel + QStringLiteral(" · ") + QString::number(kind.port)},
                           kRemoteWaitMs))
        << ui.failure().toStdString() << remote.box.log().toStdString() << remote.box.xrayLog().toStdString();
    ASSERT_FALSE(remote.inbound(kind.port, kind.xrayProtocol).is_null()) << remote.config().dump(2);
    ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, kind.name, QStringLiteral("Add to nodes")));
  }
  // Added again once every queued notice has shown: nothing is added, the
  // notice is the same.
  // Queued notices follow each other at once, but the accessibility view can
  // miss the bar for a moment between two of them: the queue counts as empty
  // only once no notice has shown for a whole second.
  QElapsedTimer noNotice;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        if (ui.find({.name = QStringLiteral("Added to nodes")}) ||
            ui.find({.name = QStringLiteral("Link generated. Copy it or add it to your nodes.")})) {
          noNotice.invalidate();
          return false;
        }
        if (!noNotice.isValid()) noNotice.start();
        return noNotice.elapsed() >= 1000;
      },
      kRemoteWaitMs))
      << ui.dump().toStdString();
  ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QStringLiteral("Served socks"), QStringLiteral("Add to nodes")));
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Added to nodes")})) << ui.failure().toStdString();

  // Each served link's node measures through our core program and the
  // server's stand-in, whose log names the connection on that listener.
  ASSERT_NO_FATAL_FAILURE(openSidebarPage(ui, QStringLiteral("Nodes")));
  for (const DeploymentLink& link : server.links)
    ASSERT_TRUE(ui.waitFor({.name = link.name, .role = role::kListItem})) << ui.failure().toStdString();
  static const QRegularExpression measured(QStringLiteral("^Connection [1-9][0-9]*ms, "));
  const QString target = QStringLiteral(" --> ") + probe.host() + QStringLiteral(":443 ");
  for (const Generated& kind : served) {
    SCOPED_TRACE(kind.name.toStdString());
    const int before = int(internet.requestedTargets().size());
    ASSERT_NO_FATAL_FAILURE(testNodeFromItsRow(ui, kind.name, measured));
    EXPECT_GT(internet.requestedTargets().size(), before);
    const QString line = QStringLiteral("[TCP] [%1-%2] ").arg(kind.xrayProtocol).arg(kind.port);
    EXPECT_TRUE(test::waitUntil([&] {
      for (const QString& logged : remote.box.xrayLog().split(QLatin1Char('\n')))
        if (logged.contains(line) && logged.contains(target)) return true;
      return false;
    })) << remote.box.xrayLog().toStdString();
  }
  EXPECT_GE(probeOrigin.requests(), 2);

  // Deleted on the page, the socks link's listener leaves the server and its node's test fails.
  ASSERT_NO_FATAL_FAILURE(openSidebarPage(ui, QStringLiteral("Deployment")));
  ASSERT_NO_FATAL_FAILURE(expandCard(ui, server.name, QStringLiteral("Served socks")));
  ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QStringLiteral("Served socks"), QStringLiteral("Delete link")));
  ASSERT_TRUE(
      ui.waitFor({.name = QStringLiteral("Delete \"Served socks\" from this device and the server "
                                         "configuration? Shared or imported copies will stop working. "
                                         "Other links will remain.")}))
      << ui.failure().toStdString();
  const auto confirm = lastOf(ui, QStringLiteral("Delete link"), kButton);
  ASSERT_TRUE(confirm) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*confirm));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link deleted from server")}, kRemoteWaitMs))
      << ui.failure().toStdString() << remote.box.log().toStdString();
  EXPECT_TRUE(remote.inbound(served.front().port, QStringLiteral("socks")).is_null())
      << remote.config().dump(2);
  ASSERT_NO_FATAL_FAILURE(openSidebarPage(ui, QStringLiteral("Nodes")));
  static const QRegularExpression failed(QStringLiteral("^Connection Timeout, "));
  ASSERT_NO_FATAL_FAILURE(testNodeFromItsRow(ui, QStringLiteral("Served socks"), failed));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();

  // One node per link, each translated for the core with the link's server,
  // port, credential and certificate pin.
  const std::map<QString, Node> nodes = storedNodes();
  EXPECT_EQ(nodes.size(), server.links.size() + served.size());
  const struct {
    const DeploymentLink& link;
    int port;
    const char* credentialKey;
    QString credential;
    const char* type;
    bool pinned;
  } imported[] = {
      {server.links[0], server.port, "uuid", server.links[0].uuid, "vless", false},
      {server.links[1], 8443, "password", server.links[1].uuid, "trojan", true},
      {server.links[2], 8444, "password", server.links[2].uuid, "hysteria2", true},
      {server.links[3], 51820, "private-key", wireguard.clientPrivateKey, "wireguard", false},
  };
  for (const auto& row : imported) {
    SCOPED_TRACE(row.type);
    const auto node = nodes.find(row.link.name);
    ASSERT_NE(node, nodes.end());
    const nlohmann::ordered_json entry = ProxyLinkParser::parse(node->second);
    EXPECT_EQ(entry.value("type", ""), row.type) << entry.dump();
    EXPECT_EQ(entry.value("server", ""), "127.0.0.1") << entry.dump();
    EXPECT_EQ(entry.value("port", 0), row.port) << entry.dump();
    EXPECT_EQ(entry.value(row.credentialKey, ""), row.credential.toStdString()) << entry.dump();
    EXPECT_EQ(entry.value("fingerprint", ""), row.pinned ? server.tlsFingerprint.toStdString() : "")
        << entry.dump();
  }
  QStringList secrets = {server.password, server.privateKey, wireguard.clientPrivateKey};
  for (const DeploymentLink& link : server.links) secrets << link.uuid;
  for (const Generated& kind : served) {
    SCOPED_TRACE(kind.name.toStdString());
    const auto node = nodes.find(kind.name);
    ASSERT_NE(node, nodes.end());
    const nlohmann::ordered_json entry = ProxyLinkParser::parse(node->second);
    EXPECT_EQ(entry.value("server", ""), "127.0.0.1") << entry.dump();
    EXPECT_EQ(entry.value("port", 0), kind.port) << entry.dump();
    secrets << QString::fromStdString(entry.value("password", ""));
  }

  // No secret in what the program, the server or its stand-in logged.
  const QStringList written = {zelk.log(), zelk.errors(), remote.sshd.log(), remote.box.log(),
                               remote.box.xrayLog()};
  for (const QString& secret : secrets) {
    ASSERT_FALSE(secret.isEmpty());
    for (const QString& log : written) EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
  }
}

}  // namespace
}  // namespace zelk::e2e
