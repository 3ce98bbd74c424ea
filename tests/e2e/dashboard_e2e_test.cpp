// The dashboard of the real program on a real X server: its hero connects
// through our own core program to a local SOCKS5 upstream and disconnects,
// found and pressed over the accessibility bus as a screen reader would.
#include <QDir>

#include <gtest/gtest.h>

#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/models/node.h"
#include "tests/e2e/our_core_start.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

const QString kButton = QStringLiteral("push button");

// One node through the upstream, selected, and the desktop's proxy left alone.
void seedOneNode(quint16 upstreamPort) {
  BoxStore& store = BoxStore::instance();
  store.setFolder(QFileInfo(ZelkProgram::settingsBoxFile()).path());
  const Node node = upstreamNode(upstreamPort);
  auto nodesBox = store.open(QStringLiteral("nodes_cache"));
  test::settle(nodesBox);
  NodesCache cache(nodesBox.get());
  test::settle(cache.writeNodes({BoxValue::fromJson(node.toJson())}));
  auto settingsBox = store.open(QStringLiteral("settings"));
  test::settle(settingsBox);
  AppStorage storage(settingsBox.get());
  test::settle(storage.setLastNodeId(std::int64_t(1)));
  test::settle(storage.setSystemProxyEnabled(false));
  test::settle(store.closeAll());
}

TEST(DashboardEndToEnd, TheHeroConnectsThroughOurCoreAndDisconnects) {
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  ASSERT_NO_FATAL_FAILURE(seedOneNode(upstream.listenPort()));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startOnOurCore(zelk, ui));

  const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000);
  ASSERT_TRUE(connect) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*connect));
  const auto disconnect = ui.waitFor({.name = QStringLiteral("Disconnect"), .role = kButton}, 60000);
  ASSERT_TRUE(disconnect) << ui.failure().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(ui.info(*disconnect).enabled);

  ASSERT_TRUE(ui.activate(*disconnect));
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Connect"), .role = kButton}, 30000))
      << ui.failure().toStdString() << zelk.log().toStdString();
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
