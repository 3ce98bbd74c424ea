// The sharing switch of a link that leaves through a user's device, pressed
// on the deployment page of the real program and carried out over real SSH on
// a server whose sessions run in the deployment scripts' fake root.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "features/deployment/services/deployment_config.h"
#include "tests/e2e/deployment_page_steps.h"
#include "tests/features/deployment/support/deployment_remote_fixture.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {
namespace {

using deploymenttest::RemoteServer;
using role::kButton;

// A loaded machine can stretch the real server's key exchanges to tens of
// seconds; only a failing run waits this long.
constexpr int kRemoteWaitMs = 120000;

const QString kLaptop = QStringLiteral("laptop-3f9a");

// Where the server's routing sends the traffic of the link with that
// account: a device's reverse tunnel, the blackhole, or "" when no rule
// names the link.
std::string sharingRouteOf(const RemoteServer& remote, const QString& uuid) {
  const nlohmann::ordered_json document = remote.config();
  const std::string tag = "zelk-sharing-link-" + uuid.toStdString();
  if (!document.contains("routing")) return {};
  for (const auto& rule : document["routing"].value("rules", nlohmann::ordered_json::array()))
    if (rule.value("ruleTag", "") == tag) return rule.value("outboundTag", "");
  return {};
}

DeploymentLink linkOf(DeploymentProtocol protocol, const char* uuid, int port, const char* name) {
  DeploymentLink link = deploymenttest::makeLink(protocol, QString::fromLatin1(uuid), port);
  link.name = QString::fromLatin1(name);
  link.enabled = true;
  return link;
}

DeploymentLink throughLaptop(DeploymentLink link) {
  link.egressDeviceId = kLaptop;
  link.egressDeviceName = QStringLiteral("Laptop");
  return link;
}

// A link leaving through another computer is switched off and on again from
// its row: the server's rule for it turns to the blackhole and back to that
// computer's tunnel, and the row says so. A row whose link the server no
// longer shares, and a server whose Xray is stopped, are refused with the
// reason, the server's document untouched.
TEST(DeploymentSharingPage, ALocalExitLinkIsSwitchedOffAndOnOnTheServer) {
  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  const DeploymentLink office =
      throughLaptop(linkOf(DeploymentProtocol::http, "6a1f0c2e-4b3d-4e5f-8a9b-0c1d2e3f4a5b", 8080, "Office"));
  const DeploymentLink kiosk =
      linkOf(DeploymentProtocol::socks5, "9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b", 1080, "Kiosk");
  // The server routes Office through the laptop and Kiosk through itself;
  // this computer's record still has Kiosk leaving through the laptop, as it
  // did before another computer changed that.
  DeploymentServer server = remote.record();
  server.links = {office, kiosk};
  server = remote.deploy(server);
  ASSERT_EQ(sharingRouteOf(remote, office.uuid), "zelk-share-out-" + kLaptop.toStdString())
      << remote.config().dump(2);
  ASSERT_EQ(sharingRouteOf(remote, kiosk.uuid), "");
  server.links = {office, throughLaptop(kiosk)};
  ASSERT_NO_FATAL_FAILURE(storeServers({server}));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(openDeploymentPage(ui, zelk));
  const auto card = ui.waitFor({.name = server.name, .role = kButton});
  ASSERT_TRUE(card) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*card));
  const QString otherDevice = QStringLiteral("Local network · Laptop · Other device");
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Office")})) << ui.failure().toStdString();
  ASSERT_EQ(ui.findAll({.name = otherDevice}).size(), 2) << ui.dump().toStdString();
  remote.takeCalls();

  // Refusals: the notice gives the reason and the server keeps its document.
  const auto refused = [&](const char* what, const char* link, const char* notice) {
    SCOPED_TRACE(what);
    const std::string before = remote.config().dump();
    ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QString::fromLatin1(link), QStringLiteral("Disable link")));
    ASSERT_TRUE(ui.waitFor({.name = QString::fromLatin1(notice)}, kRemoteWaitMs))
        << ui.failure().toStdString() << remote.box.log().toStdString();
    EXPECT_EQ(remote.config().dump(), before);
    EXPECT_FALSE(remote.takeCalls().contains(QStringLiteral("systemctl restart")));
  };
  // The first operation reads the server's links: the stale row is refused
  // before any other press corrects the record.
  ASSERT_NO_FATAL_FAILURE(refused("a link the server routes through itself", "Kiosk",
                                  "Bad state: This link does not use network sharing"));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Node network")})) << ui.failure().toStdString();

  // Off, then on again: each press rewrites the link's rule and restarts Xray.
  const struct {
    const char* press;
    const char* row;
    const char* nextPress;
    std::string route;
  } presses[] = {
      {"Disable link", "Local network · Laptop · Disabled", "Enable link", "zelk-sharing-block"},
      {"Enable link", "Local network · Laptop · Other device", "Disable link",
       "zelk-share-out-" + kLaptop.toStdString()},
  };
  for (const auto& p : presses) {
    SCOPED_TRACE(p.press);
    ASSERT_NO_FATAL_FAILURE(pressRowAction(ui, QStringLiteral("Office"), QString::fromLatin1(p.press)));
    ASSERT_TRUE(test::waitUntil(
        [&] { return rowAction(ui, QStringLiteral("Office"), QString::fromLatin1(p.nextPress)).has_value(); },
        kRemoteWaitMs))
        << ui.dump().toStdString() << remote.box.log().toStdString();
    EXPECT_TRUE(ui.find({.name = QString::fromUtf8(p.row)})) << ui.dump().toStdString();
    EXPECT_EQ(sharingRouteOf(remote, office.uuid), p.route) << remote.config().dump(2);
    const QString calls = remote.takeCalls();
    EXPECT_TRUE(calls.contains(QStringLiteral("systemctl restart xray\n"))) << calls.toStdString();
    EXPECT_FALSE(calls.contains(QStringLiteral("ufw"))) << calls.toStdString();
  }
  EXPECT_EQ(sharingRouteOf(remote, kiosk.uuid), "");

  remote.box.stub(QStringLiteral("systemctl"),
                  "#!/bin/sh\n"
                  "echo \"systemctl $*\" >>\"$STUB_LOG\"\n"
                  "[ \"$1\" != is-active ]\n");
  ASSERT_NO_FATAL_FAILURE(refused("Xray stopped", "Office", "Bad state: Node is not running"));

  // The server's word stands: Kiosk is the node's own link now, without a switch.
  EXPECT_FALSE(rowAction(ui, QStringLiteral("Kiosk"), QStringLiteral("Disable link")));
  EXPECT_TRUE(rowAction(ui, QStringLiteral("Office"), QStringLiteral("Disable link")));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  const std::vector<DeploymentServer> stored = storedServers();
  ASSERT_EQ(stored.size(), 1u);
  std::map<QString, DeploymentLink> kept;
  for (const DeploymentLink& link : stored.front().links) kept[link.name] = link;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept["Office"].egressDeviceId, kLaptop);
  EXPECT_TRUE(kept["Office"].enabled);
  EXPECT_EQ(kept["Kiosk"].egressDeviceId, "");
  EXPECT_EQ(stored.front().lastError, "Bad state: Node is not running");
  for (const QString& log : {zelk.log(), zelk.errors(), remote.sshd.log(), remote.box.log()})
    EXPECT_FALSE(log.contains(remote.login.password));
}

}  // namespace
}  // namespace zelk::e2e
