// The deployment page of the real program, driven over the accessibility bus.
#include <gtest/gtest.h>

#include "tests/e2e/deployment_page_steps.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// A deployed server as a finished deployment leaves it in the secure store,
// with one SOCKS5 link; its SSH port has no listener.
DeploymentServer storedDeployedServer() {
  DeploymentServer server = deploymenttest::readyServer();
  server.name = QStringLiteral("Loopback box");
  server.host = QStringLiteral("127.0.0.1");
  server.sshPort = test::freePort();
  server.fingerprint = QStringLiteral("SHA256:q3Ps2y8ZTmq0p7cDUY0Xb9qR5m8aQ1cN3fL0tZ2kV4w");
  DeploymentLink link = deploymenttest::makeLink(
      DeploymentProtocol::socks5, QStringLiteral("7d2e4f60-1a2b-4c3d-8e9f-0a1b2c3d4e5f"), 1080);
  link.name = QStringLiteral("Office socks");
  link.enabled = true;
  server.links = {link};
  return server;
}

// A first start has no servers: the page loads the secure store and shows
// its empty state with the way to add one.
TEST(DeploymentPage, OpensOnTheStoredList) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Add your server to deploy your first node")}))
      << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Add server"), .role = kButton}))
      << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// A server added through the dialog is stored and shown as a card; its edit
// dialog opens on the stored record.
TEST(DeploymentPage, AddsAServerThroughTheDialog) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  const auto add = ui.waitFor({.name = QStringLiteral("Add server"), .role = kButton});
  ASSERT_TRUE(add) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*add));

  const auto save = ui.waitFor({.name = QStringLiteral("Save"), .role = kButton});
  ASSERT_TRUE(save) << ui.failure().toStdString() << ui.dump().toStdString();
  // Saving without a password keeps the dialog open with the reason.
  const auto name = ui.waitFor({.name = QStringLiteral("Server name"), .role = QStringLiteral("text")});
  ASSERT_TRUE(name) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*name, QStringLiteral("Loopback box")));
  const auto host =
      ui.waitFor({.name = QStringLiteral("Server IP or hostname"), .role = QStringLiteral("text")});
  ASSERT_TRUE(host) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*host, QStringLiteral("127.0.0.1")));
  ASSERT_TRUE(ui.activate(*save));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("SSH password is required")})) << ui.failure().toStdString();

  const auto password = ui.waitFor({.name = QStringLiteral("SSH password"), .role = QStringLiteral("text")});
  ASSERT_TRUE(password) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*password, QStringLiteral("not-a-real-pass")));
  ASSERT_TRUE(ui.activate(*save));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Server name"), .role = QStringLiteral("text")}))
      << ui.failure().toStdString();

  // The card: its header, its status and its actions.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Loopback box"), .role = kButton}))
      << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Not deployed")})) << ui.failure().toStdString();
  const auto edit = ui.waitFor({.name = QStringLiteral("Edit"), .role = kButton});
  ASSERT_TRUE(edit) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*edit));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("SSH password (blank to keep)")}))
      << ui.failure().toStdString();
  const auto cancel = ui.waitFor({.name = QStringLiteral("Cancel"), .role = kButton});
  ASSERT_TRUE(cancel) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*cancel));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("SSH password (blank to keep)")}))
      << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// A stored deployment's link table: the link is listed, copied as its share
// link, and added to the node list, where it then shows.
TEST(DeploymentPage, TheLinkTableCopiesAndAddsAStoredLink) {
  UiDriver ui;
  ZelkProgram zelk;
  const DeploymentServer server = storedDeployedServer();
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Ready")})) << ui.failure().toStdString();
  const auto toggle = ui.waitFor({.name = server.name, .role = kButton});
  ASSERT_TRUE(toggle) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*toggle));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Office socks")})) << ui.failure().toStdString();

  const auto copy = ui.waitFor({.name = QStringLiteral("Copy link"), .role = kButton});
  ASSERT_TRUE(copy) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*copy));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link copied")})) << ui.failure().toStdString();

  const auto add = ui.waitFor({.name = QStringLiteral("Add to nodes"), .role = kButton});
  ASSERT_TRUE(add) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*add));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Added to nodes")})) << ui.failure().toStdString();

  // The node list holds it, and the clipboard holds exactly its share link.
  const auto nodes = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(nodes) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*nodes));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Office socks")})) << ui.failure().toStdString();
  const auto search =
      ui.waitFor({.name = QStringLiteral("Search name, IP, or protocol..."), .role = QStringLiteral("text")});
  ASSERT_TRUE(search) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*search));
  ui.key({QStringLiteral("ctrl+v")});
  const QString link = server.linkFor(server.links.front());
  ASSERT_TRUE(test::waitUntil([&] { return ui.text(*search) == link; }))
      << ui.text(*search).toStdString() << " != " << link.toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// A link whose name came from the server can be longer than a QR code
// holds: its code dialog says so and the program goes on.
TEST(DeploymentPage, ALinkTooLongForAQrCodeShowsAMessage) {
  UiDriver ui;
  ZelkProgram zelk;
  DeploymentServer server = storedDeployedServer();
  DeploymentLink longLink = deploymenttest::makeLink(
      DeploymentProtocol::socks5, QStringLiteral("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), 1081);
  longLink.name = QStringLiteral("Long ") + QString(3000, QLatin1Char('n'));
  server.links = {longLink};
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  const auto toggle = ui.waitFor({.name = server.name, .role = kButton});
  ASSERT_TRUE(toggle) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*toggle));
  const auto qr = ui.waitFor({.name = QStringLiteral("Show node QR code"), .role = kButton});
  ASSERT_TRUE(qr) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*qr));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link too long for a QR code. Copy the link instead.")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  const auto close = lastOf(ui, QStringLiteral("Close"), kButton);
  ASSERT_TRUE(close) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*close));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Link too long for a QR code. Copy the link instead.")}))
      << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// The generate-link dialog hands its choice to the service, which keeps the
// link as an unfinished generation when the server cannot be reached.
TEST(DeploymentPage, GeneratingALinkForAnUnreachableServerLeavesItToRetry) {
  UiDriver ui;
  ZelkProgram zelk;
  const DeploymentServer server = storedDeployedServer();
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  const auto generate = ui.waitFor({.name = QStringLiteral("Generate link"), .role = kButton});
  ASSERT_TRUE(generate) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*generate));
  const auto name = ui.waitFor({.name = QStringLiteral("Node name"), .role = QStringLiteral("text")});
  ASSERT_TRUE(name) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_EQ(ui.text(*name), "Loopback box-2");
  const auto confirm = lastOf(ui, QStringLiteral("Generate link"), kButton);
  ASSERT_TRUE(confirm) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*confirm));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Node name"), .role = QStringLiteral("text")}))
      << ui.failure().toStdString();

  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Link generation is incomplete. Please retry.")}, 60000))
      << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Retry link generation"), .role = kButton}))
      << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
