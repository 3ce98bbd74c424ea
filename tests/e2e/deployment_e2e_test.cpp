// The deployment page of the real program, driven over the accessibility bus.
#include <gtest/gtest.h>

#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

const QString kButton = QStringLiteral("push button");

// Starts the program in a fresh home and opens the deployment page.
void openDeploymentPage(UiDriver& ui, ZelkProgram& zelk) {
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  const auto entry = ui.waitFor({.name = QStringLiteral("Deployment"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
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

}  // namespace
}  // namespace zelk::e2e
