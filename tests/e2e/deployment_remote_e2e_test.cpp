// The deployment page of the real program maintaining a deployed server over
// real SSH: links generated, renamed and deleted on the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificate>

#include "tests/e2e/deployment_page_steps.h"
#include "tests/features/deployment/deployment_remote_fixture.h"
#include "tests/support/task_runner.h"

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
  retype(ui, *name, link.name);
  const auto confirm = lastOf(ui, QStringLiteral("Generate link"), kButton);
  EXPECT_TRUE(confirm) << ui.dump().toStdString();
  if (!confirm) return 0;
  ui.activate(*confirm);
  EXPECT_TRUE(ui.waitGone({.name = QStringLiteral("Node port"), .role = kText}))
      << ui.failure().toStdString();
  return suggested;
}

// A deployed server is maintained from its card over real SSH: a check finds
// the deployment and pins the host key, links of several kinds are generated
// on the server (their listeners, keys and firewall ports), one is renamed in
// place without a restart and one deleted with its listener. Afterwards no
// secret is in any log the program or the server kept.
TEST(DeploymentRemotePage, LinksAreGeneratedRenamedAndDeletedOnTheServer) {
  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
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
    ASSERT_TRUE(ui.waitFor({.name = kind.name})) << ui.failure().toStdString();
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

}  // namespace
}  // namespace zelk::e2e
