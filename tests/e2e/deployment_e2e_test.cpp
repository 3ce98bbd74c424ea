// The deployment page of the real program, driven over the accessibility bus.
#include <gtest/gtest.h>

#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

const QString kButton = QStringLiteral("push button");

// A first start has no servers: the page loads the secure store and shows
// its empty state with the way to add one.
TEST(DeploymentPage, OpensOnTheStoredList) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

  const auto entry = ui.waitFor({.name = QStringLiteral("Deployment"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Add your server to deploy your first node")}))
      << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Add server"), .role = kButton}))
      << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
