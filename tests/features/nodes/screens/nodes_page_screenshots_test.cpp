/*
 * Renders the nodes page and its dialogs in set states and hands each picture to a screenshot
 * check, once per language. A test builds a page rig from JSON records, sets the observable values
 * that the page reads, pumps events and saves a shot under a name made of the state and the
 * language. Several tests take more than one shot from the same page, so the order of the steps
 * matters: each state builds on the one before.
 */
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/features/nodes/support/nodes_page_fixture.h"
#include "tests/support/screenshot_check.h"
#include "ui/services/app_assets.h"

namespace zelk {
namespace {

using test::PageRig;
using test::pump;

// Pumps first, so changes made just before the call are processed by the widgets before the
// picture is taken.
void savePageShot(QWidget& widget, const QString& name) {
  pump();
  test::checkedScreenshot(widget, name);
}

// Fills a real Node and converts it with toJson(), so the records keep the format that the model
// itself writes. Country and risk may be empty, which lets the gallery show nodes with missing
// data.
nlohmann::ordered_json galleryNode(std::int64_t id, const char* name, NodeProtocol protocol,
                                   const char* country, NodeIpType ipType, std::optional<int> risk, int ping,
                                   int connection, NodeStatus status, const char* server, int port = 443) {
  Node node;
  node.id = id;
  node.name = QString::fromUtf8(name);
  node.protocol = protocol;
  node.country = QString::fromUtf8(country);
  node.ipType = ipType;
  node.riskScore = risk;
  node.server = QString::fromUtf8(server);
  node.port = port;
  node.link = QStringLiteral("socks5://%1:%2#n%3").arg(node.server).arg(port).arg(id);
  node.pingLatencyMs = ping;
  node.latencyMs = connection;
  node.status = status;
  return node.toJson();
}

// Twelve varied own nodes and six more in three subscriptions.
std::vector<nlohmann::ordered_json> pageGalleryNodes() {
  // Ids 21 to 26 are the ones named by the subscription records further down, so renumbering them
  // here would break that assignment. The rows mix statuses, latencies, missing values and a
  // right-to-left name.
  return {
      galleryNode(1, "Tokyo 01 · IPLC", NodeProtocol::vlessReality, "JP", NodeIpType::iplc, 5, 32, 45,
                  NodeStatus::active, "jp1.example.net"),
      galleryNode(2, "Los Angeles residential", NodeProtocol::trojan, "US", NodeIpType::home, 18, 120, 150,
                  NodeStatus::active, "la.example.org"),
      galleryNode(3, "Frankfurt", NodeProtocol::vmess, "DE", NodeIpType::idc, 33, 180, 260,
                  NodeStatus::active, "de.example.com"),
      galleryNode(4, "Singapore", NodeProtocol::hysteria2, "SG", NodeIpType::idc, 47, 60, 0,
                  NodeStatus::unknown, "203.0.113.7"),
      galleryNode(5, "Hong Kong", NodeProtocol::tuic, "HK", NodeIpType::home, 62, -1, -1, NodeStatus::unknown,
                  "hk.example.net"),
      galleryNode(6, "London", NodeProtocol::shadowsocks, "GB", NodeIpType::idc, 90, 90, 95,
                  NodeStatus::expired, "uk.example.net"),
      galleryNode(7, "Seoul", NodeProtocol::socks5, "KR", NodeIpType::unknown, std::nullopt, 40, 40,
                  NodeStatus::disabled, "kr.example.net", 1080),
      galleryNode(8, "Paris", NodeProtocol::anyTls, "FR", NodeIpType::home, 12, 15, 20, NodeStatus::active,
                  "fr.example.net"),
      galleryNode(9, "مسار الرياض", NodeProtocol::vlessVision, "SA", NodeIpType::idc, 25, 70, 88,
                  NodeStatus::active, "sa.example.net"),
      galleryNode(10, "Sydney", NodeProtocol::wireGuard, "AU", NodeIpType::idc, 40, 210, 230,
                  NodeStatus::active, "au.example.net", 51820),
      galleryNode(11, "Toronto", NodeProtocol::ssh, "CA", NodeIpType::home, 55, 99, 101, NodeStatus::active,
                  "ca.example.net", 22),
      galleryNode(12, "Nowhere", NodeProtocol::http, "", NodeIpType::unknown, std::nullopt, 0, 0,
                  NodeStatus::unknown, "198.51.100.9", 8080),
      galleryNode(21, "Sub JP", NodeProtocol::trojan, "JP", NodeIpType::idc, 10, 30, 40, NodeStatus::active,
                  "s1.example.net"),
      galleryNode(22, "Sub US", NodeProtocol::vmess, "US", NodeIpType::idc, 20, 150, 170, NodeStatus::active,
                  "s2.example.net"),
      galleryNode(23, "Sub DE", NodeProtocol::hysteria2, "DE", NodeIpType::idc, 30, 0, 0, NodeStatus::unknown,
                  "s3.example.net"),
      galleryNode(24, "Sub NL", NodeProtocol::shadowsocks, "NL", NodeIpType::idc, 30, 60, 70,
                  NodeStatus::active, "s4.example.net"),
      galleryNode(25, "Sub FR", NodeProtocol::vlessVision, "FR", NodeIpType::home, 30, -1, -1,
                  NodeStatus::unknown, "s5.example.net"),
      galleryNode(26, "Sub SG", NodeProtocol::tuic, "SG", NodeIpType::idc, 30, 80, 95, NodeStatus::active,
                  "s6.example.net"),
  };
}

class NodesPageScreenshots : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs before each test body, so the asset folder is known before any page is built.
  void SetUp() override { setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR)); }
  QString language() const { return QString::fromUtf8(GetParam()); }
  // Puts state and language into the picture's name, for example "nodes_page_table_en", so the
  // runs for different languages never share a name.
  QString name(const char* what) const {
    return QStringLiteral("nodes_page_%1_%2").arg(QString::fromUtf8(what), language());
  }
};

TEST_P(NodesPageScreenshots, LoadingAndFailed) {
  PageRig rig({}, {}, {1100, 720}, language());
  NodesScreen& page = rig.open();
  // Sets the state directly instead of waiting for a real load, so the picture cannot depend on
  // timing.
  rig.rig.nodes->nodes().set(NodesValue::loading());
  pump();
  savePageShot(rig.window, name("loading"));
  // Twelve repeated parts, with offsets from 0 to 45056, make the message far longer than one line
  // and show how the error view copes with it.
  QString error = QStringLiteral("Failed to read the nodes store: ");
  for (int i = 0; i < 12; ++i) error += QStringLiteral("the record at offset %1 is damaged; ").arg(i * 4096);
  rig.rig.nodes->nodes().set(NodesValue::error(error));
  pump();
  // Checks that the page really switched to its error view before the picture is taken.
  EXPECT_EQ(page.body(), page.errorState());
  savePageShot(rig.window, name("failed"));
}

TEST_P(NodesPageScreenshots, TableWithChipsProgressAndFooter) {
  PageRig rig(pageGalleryNodes(), {}, {1180, 760}, language());
  rig.rig.subscriptions->reload();
  NodesScreen& page = rig.open();
  // The expected 65 is 13 of 20, that is 10 + 3 out of 10 + 10. The bar is thus still short of
  // full although the first two numbers are equal.
  rig.rig.nodes->testProgress().set(NodeTestProgress{10, 10, 3, true, NodeTestMode::both});
  // Node 1 becomes the current one and the status is connected, so the table is drawn with an
  // active connection.
  rig.rig.nodes->currentNodeId().set(1);
  rig.setStatus(MihomoStatus::connected);
  pump();
  EXPECT_EQ(page.progressBar()->percent(), 65);
  savePageShot(rig.window, name("table"));
}

TEST_P(NodesPageScreenshots, SubscriptionsTabAndBanner) {
  // The handler gives no response to any request, so the refresh started below has no answer to
  // finish with while the picture is taken. The server is declared before the rig and so outlives
  // it.
  test::LocalHttpServer silent([](const test::LocalHttpServer::Request&) { return std::nullopt; });
  auto record = [&silent](std::int64_t id, const char* title, std::vector<std::int64_t> ids,
                          const char* updated) {
    nlohmann::ordered_json r =
        test::subscriptionRecord(id, QString::fromUtf8(title), std::move(ids), updated);
    // Replaces the record's address with one on the local server, ending in "/s300" for id 300, so
    // a refresh does not leave the machine.
    r["url"] = (silent.origin() + QStringLiteral("/s%1").arg(id)).toStdString();
    return r;
  };
  PageRig rig(pageGalleryNodes(),
              {record(100, "Zelk main subscription", {21, 22, 23}, "2026-03-07T01:05:00Z"),
               record(200, "Backup (never refreshed)", {24, 25}, nullptr),
               record(300, "Refreshing now", {26}, "2026-02-01T10:00:00Z")},
              {1180, 760}, language());
  NodesScreen& page = rig.open(QStringLiteral("subscriptions"));
  // Starts a refresh of the last subscription only, so the picture has a running one beside others
  // at rest.
  page.refreshSubscription(rig.rig.subscriptions->subscriptions().value().back());
  pump();
  savePageShot(rig.window, name("subscriptions"));

  // The banner follows the workflow's status, so setting the value is enough and no import has to
  // run.
  rig.workflow->status().set(
      SidebarFreeImportStatus{SidebarFreeImportPhase::complete, 3, 2, 100, std::nullopt});
  pump();
  // isHidden() tells whether the banner itself was hidden, regardless of the state of its parents.
  EXPECT_FALSE(page.banner()->isHidden());
  savePageShot(rig.window, name("banner_complete"));
  // The failed status replaces the finished one on the same page, so this shot also depends on the
  // banner updating in place.
  rig.workflow->status().set(SidebarFreeImportStatus{SidebarFreeImportPhase::failed, 0, 0, std::nullopt,
                                                     QStringLiteral("Another node check is still running")});
  pump();
  savePageShot(rig.window, name("banner_failed"));

  // The call is expected to ask first; the picture is taken with the question open and nothing is
  // confirmed.
  page.deleteSubscription(rig.rig.subscriptions->subscriptions().value().front());
  pump();
  savePageShot(rig.window, name("delete_confirmation"));
}

TEST_P(NodesPageScreenshots, EmptySubscriptionsTab) {
  // With no nodes and no subscriptions the tab has to draw its empty state.
  PageRig rig({}, {}, {1100, 600}, language());
  rig.open(QStringLiteral("subscriptions"));
  savePageShot(rig.window, name("subscriptions_empty"));
}

TEST_P(NodesPageScreenshots, ImportDialogTabs) {
  PageRig rig({}, {}, {1100, 760}, language());
  rig.open();
  ImportSubscriptionInputs in;
  // Answers at once with a count of 1, so the dialog needs neither a store nor a network.
  in.addSubscription = [](const QString&, const QString&, std::int64_t) {
    return SharedResult<int>::completed(1);
  };
  showImportSubscriptionDialog(&rig.window, in);
  // The host only wraps the dialog, so the dialog is taken out of the last open host and cast to
  // its type to reach the fields.
  auto* dialog =
      qobject_cast<ImportSubscriptionDialog*>(ModalDialogHost::openIn(&rig.window).last()->dialog());
  dialog->nameField()->setText(QStringLiteral("Zelk"));
  dialog->urlField()->setText(QStringLiteral("HTTP://example.com/subscription"));
  // Submits through the dialog's own method. The next lines use last() on the open dialogs, which
  // needs a non-empty list, so the dialog must still be open after this.
  dialog->submit();
  savePageShot(rig.window, name("import_manual_error"));
  // Closes the first dialog before the second is opened, so the two do not lie on top of each
  // other in the next picture.
  ModalDialogHost::openIn(&rig.window).last()->close();
  pump();
  showImportSubscriptionDialog(&rig.window, in, false, true);
  savePageShot(rig.window, name("import_free"));
}

// Each of the five tests runs in all three languages, 15 runs in total. Arabic is the one written
// from right to left, so it also shows the mirrored layout.
INSTANTIATE_TEST_SUITE_P(Languages, NodesPageScreenshots, ::testing::Values("en", "zh", "ar"));

}  // namespace
}  // namespace zelk
