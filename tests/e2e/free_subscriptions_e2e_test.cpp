// The free-subscription panel of the real program: the maker's catalog comes
// through the signed and encrypted channel from a local stand-in of the
// maker's server, and a ticked entry is imported as an ordinary subscription
// from a local subscription server.
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/api/maker_api_origin.h"
#include "core/storage/box_store.h"
#include "tests/core/api/local_http_server.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/free_subscriptions/transport/fake_free_server.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// The channel's settings, pointing at the local maker server.
void seedChannelSettings(const FreeTransportSettings& s) {
  BoxStore& store = BoxStore::instance();
  store.setFolder(QFileInfo(ZelkProgram::settingsBoxFile()).path());
  auto opening = store.open(QStringLiteral("settings"));
  ASSERT_TRUE(test::settle(opening));
  std::shared_ptr<Box> box = opening.get();
  const std::pair<const char*, QString> values[] = {
      {kMakerApiOriginKey, s.origin.toString()},
      {FreeTransportSettings::kKeyIdKey, s.keyId},
      {FreeTransportSettings::kKeyKey, s.key},
      {FreeTransportSettings::kRequestLabelKey, s.requestLabel},
      {FreeTransportSettings::kSessionLabelKey, s.sessionLabel},
      {FreeTransportSettings::kResponseLabelKey, s.responseLabel},
  };
  for (const auto& [key, value] : values)
    ASSERT_TRUE(test::settle(box->put(QString::fromLatin1(key), value)));
  ASSERT_TRUE(test::settle(store.closeAll()));
}

TEST(FreeSubscriptionsEndToEnd, TheCatalogIsListedAndATickedEntryIsImported) {
  test::LocalHttpServer subscriptions([](const test::LocalHttpServer::Request&) {
    return test::LocalHttpServer::response(200, "socks5://127.0.0.1:1#Free%20node%20A\n", "text/plain");
  });
  test::LocalHttpServer maker;
  const FreeTransportSettings settings = test::fakeFreeSettings(QUrl(maker.origin()));
  test::FakeFreeServer channel(Clock::system(), settings);
  channel.timeSlack = 2;  // two clocks that may turn a second apart
  channel.plaintext =
      nlohmann::json{
          {"subscriptions",
           {{{"id", 1}, {"name", "Free One"}, {"url", (subscriptions.origin() + "/one").toStdString()}},
            {{"id", 2}, {"name", "Free Two"}, {"url", (subscriptions.origin() + "/two").toStdString()}}}}}
          .dump();
  int importEvents = 0;
  maker.setHandler([&](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.target.startsWith("/api/client/free-subscriptions/secure/")) {
      const FreeSecureResponse answer = channel.answerRequest(r);
      return test::LocalHttpServer::response(static_cast<int>(answer.status), answer.body);
    }
    if (r.target == "/api/client/free-subscriptions/imports") {
      ++importEvents;
      return test::LocalHttpServer::response(200, "{}");
    }
    return test::LocalHttpServer::response(404, "{}");
  });
  ASSERT_NO_FATAL_FAILURE(seedChannelSettings(settings));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  // Settings that carry only the maker's configuration are no earlier use:
  // the first-use offer opens, and is put off here.
  const auto later = ui.waitFor({.name = QStringLiteral("Maybe later"), .role = kButton}, 30000);
  ASSERT_TRUE(later) << ui.failure().toStdString() << ui.dump().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Get free nodes"), .role = kButton}));
  ui.activate(*later);
  ASSERT_TRUE(test::waitUntil([&] {
    return !ui.find({.name = QStringLiteral("Maybe later"), .role = kButton});
  })) << ui.dump().toStdString();
  const auto entry = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ui.activate(*entry);
  const auto import = ui.waitFor({.name = QStringLiteral("Import subscription"), .role = kButton});
  ASSERT_TRUE(import) << ui.failure().toStdString();
  ui.activate(*import);
  const auto freeTab = ui.waitFor({.name = QStringLiteral("Free subscriptions"), .role = kButton});
  ASSERT_TRUE(freeTab) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*freeTab);

  // Both entries came through the channel; the first is ticked already.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Import: Free Two"), .role = kButton}))
      << ui.failure().toStdString() << ui.dump().toStdString() << zelk.errors().toStdString();
  EXPECT_TRUE(channel.failures.empty());
  const auto selected = ui.waitFor({.name = QStringLiteral("Import selected (1)"), .role = kButton});
  ASSERT_TRUE(selected) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*selected);

  // Imported: the entry says so and offers to connect through it.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Connect subscription: Free One"), .role = kButton}, 30000))
      << ui.failure().toStdString() << ui.dump().toStdString() << zelk.errors().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Added")}));
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Import: Free Two"), .role = kButton}));
  ASSERT_EQ(subscriptions.requests().size(), 1);
  EXPECT_EQ(subscriptions.requests()[0].target, "/one");
  EXPECT_TRUE(test::waitUntil([&] { return importEvents == 1; }));

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.errors().toStdString();
}

// A newcomer's first click with no maker service set (the default): the offer
// opens the free tab, which says the service is not configured and offers no
// refresh, since none could help.
TEST(FreeSubscriptionsEndToEnd, WithoutTheMakersServiceTheFreeTabSaysSoAndOffersNoRefresh) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  const auto offer = ui.waitFor({.name = QStringLiteral("Get free nodes"), .role = kButton}, 30000);
  ASSERT_TRUE(offer) << ui.failure().toStdString() << ui.dump().toStdString();
  ui.activate(*offer);

  const QString line =
      QStringLiteral("No free-subscription service is configured, so there is no catalog to load.");
  const auto said = ui.waitFor({.name = line}, 30000);
  ASSERT_TRUE(said) << ui.failure().toStdString() << ui.dump().toStdString() << zelk.errors().toStdString();
  // The home page behind the dialog has a refresh of its own; the panel's
  // stood on the row of "Select all", and that row must have none.
  const auto selectAll = ui.find({.name = QStringLiteral("Select all")});
  ASSERT_TRUE(selectAll) << ui.dump().toStdString();
  const QRect row = ui.info(*selectAll).extents;
  for (const Control& refresh : ui.findAll({.name = QStringLiteral("Refresh"), .role = kButton})) {
    const QRect place = ui.info(refresh).extents;
    EXPECT_FALSE(place.top() <= row.bottom() && place.bottom() >= row.top()) << ui.dump().toStdString();
  }
  EXPECT_FALSE(ui.find(
      {.name = QStringLiteral("Could not update the catalog. Cached entries are kept; refresh to retry.")}));
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Free subscriptions"), .role = kButton})) << "the tabs stay";

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
