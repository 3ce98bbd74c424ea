// The nodes page of the real program: a subscription served on loopback is
// imported through the dialog, its nodes are listed, and it is deleted again.
#include <gtest/gtest.h>

#include "tests/core/api/local_http_server.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

const QString kButton = QStringLiteral("push button");

TEST(NodesPageEndToEnd, AnImportedSubscriptionListsItsNodesAndDeletingItLeavesNone) {
  test::LocalHttpServer server([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(
        200, "socks5://127.0.0.1:1#Alpha%20node\nsocks5://127.0.0.1:2#Beta%20node\n", "text/plain");
  });
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();

  const auto entry = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ui.activate(*entry);
  const auto import = ui.waitFor({.name = QStringLiteral("Import subscription"), .role = kButton});
  ASSERT_TRUE(import) << ui.failure().toStdString();
  ui.activate(*import);

  const auto name = ui.waitFor({.name = QStringLiteral("Subscription name"), .role = QStringLiteral("text")});
  ASSERT_TRUE(name) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*name, QStringLiteral("Loopback")));
  const auto url = ui.waitFor({.name = QStringLiteral("Subscription URL"), .role = QStringLiteral("text")});
  ASSERT_TRUE(url) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*url, server.origin() + QStringLiteral("/subscription")));
  const auto submit = ui.waitFor({.name = QStringLiteral("Import"), .role = kButton});
  ASSERT_TRUE(submit) << ui.failure().toStdString();
  ui.activate(*submit);

  // The dialog closes and the Subscriptions tab counts the new subscription.
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Subscription URL"), .role = QStringLiteral("text")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  const auto tab = ui.waitFor({.name = QStringLiteral("Subscriptions (1)")});
  ASSERT_TRUE(tab) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*tab);
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Loopback")})) << ui.failure().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Alpha node")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Beta node")})) << ui.failure().toStdString();
  EXPECT_EQ(server.requests().size(), 1);

  // Deleting it asks first; confirmed, the tab is empty.
  const auto remove = ui.waitFor({.name = QStringLiteral("Delete"), .role = kButton});
  ASSERT_TRUE(remove) << ui.failure().toStdString();
  const QRect sectionButton = ui.info(*remove).extents;
  ui.activate(*remove);
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Delete subscription")})) << ui.failure().toStdString();
  std::optional<Control> confirm;
  ASSERT_TRUE(pollUntil([&] {
    for (const Control& c : ui.findAll({.name = QStringLiteral("Delete"), .role = kButton})) {
      if (ui.info(c).extents != sectionButton) confirm = c;
    }
    return confirm.has_value();
  })) << ui.dump().toStdString();
  ui.activate(*confirm);
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("No subscriptions")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Alpha node")})) << ui.failure().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
