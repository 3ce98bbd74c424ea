#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/api/platform_words.h"
#include "free_subscriptions/catalog/free_import_event_sender.h"
#include "free_subscriptions/catalog/free_subscription_catalog.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// The settings box as the catalog sees it, with a sender and a fetcher that
// answer as the test says.
struct World {
  std::map<QString, Json> box;
  int failWrites = 0;
  std::function<SharedResult<Json>()> fetch = [] { return SharedResult<Json>::completed(Json::array()); };
  std::vector<Json> sent;
  std::function<bool(const Json&)> accept = [](const Json&) { return true; };

  std::unique_ptr<FreeSubscriptionCatalog> make() {
    return std::make_unique<FreeSubscriptionCatalog>(
        [this] { return fetch(); },
        [] { return SharedResult<QString>::completed(QStringLiteral("device-1")); },
        [this](const QString& key) { return box.count(key) ? box[key] : Json(); },
        [this](const Json& event) {
          if (!accept(event))
            return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("down")));
          sent.push_back(event);
          return SharedResult<>::completed();
        },
        [this](const QString& key, const Json& list) {
          if (failWrites > 0) {
            --failWrites;
            return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk")));
          }
          box[key] = list;
          return SharedResult<>::completed();
        });
  }
  Json outbox() { return box[QString::fromLatin1(FreeSubscriptionCatalog::kOutboxKey)]; }
};

FreeSubscription entry(std::int64_t id, const char* url) {
  return FreeSubscription{id, QStringLiteral("E%1").arg(id), QString::fromLatin1(url)};
}

TEST(FreeSubscriptionCatalogTest, ParseKeepsOnlyUsableEntriesFirstIdWins) {
  const Json list = Json::parse(R"([
    {"id": 3, "name": "A", "url": "https://a.example/sub"},
    {"id": 3, "name": "B", "url": "https://b.example/sub"},
    {"id": 0, "name": "zero", "url": "https://z.example"},
    {"id": -4, "name": "neg", "url": "https://z.example"},
    {"id": "5", "name": "text id", "url": "https://z.example"},
    {"id": 9223372036854775808, "name": "too big", "url": "https://z.example"},
    {"id": 6.0, "name": "real", "url": "https://z.example"},
    {"id": 7, "name": "  ", "url": "https://z.example"},
    {"id": 8, "name": "ftp", "url": "ftp://z.example/x"},
    {"id": 9, "name": "no host", "url": "http://"},
    {"id": 10, "name": " padded ", "url": " http://p.example/x "},
    42, "text", null
  ])");
  const auto parsed = FreeSubscription::parse(list);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], (FreeSubscription{3, "A", "https://a.example/sub"}));
  EXPECT_EQ(parsed[1], (FreeSubscription{10, "padded", "http://p.example/x"}));
  EXPECT_THROW(FreeSubscription::parse(Json::object()), std::exception);
}

TEST(FreeSubscriptionCatalogTest, CorruptCacheOrOutboxReadsEmpty) {
  World world;
  world.box[FreeSubscriptionCatalog::kCatalogKey] = Json::object({{"id", 1}});
  world.box[FreeSubscriptionCatalog::kOutboxKey] = Json("not a list");
  auto catalog = world.make();
  EXPECT_TRUE(catalog->entries().empty());
  EXPECT_TRUE(test::settle(catalog->flush()));
  EXPECT_TRUE(world.sent.empty());
}

TEST(FreeSubscriptionCatalogTest, RefreshWritesCacheAndFailedRefreshKeepsEntriesAndCache) {
  World world;
  world.box[FreeSubscriptionCatalog::kCatalogKey] =
      Json::parse(R"([{"id":1,"name":"Old","url":"https://o.example"}])");
  auto catalog = world.make();
  ASSERT_EQ(catalog->entries().size(), 1u);
  int notifications = 0;
  QObject::connect(catalog.get(), &FreeSubscriptionCatalog::changed, [&] { ++notifications; });

  world.fetch = [] {
    return SharedResult<Json>::completed(Json::parse(R"([{"id":2,"name":"New","url":"https://n.example"}])"));
  };
  ASSERT_TRUE(test::settle(catalog->refresh()));
  EXPECT_EQ(catalog->entries(), (std::vector<FreeSubscription>{{2, "New", "https://n.example"}}));
  EXPECT_EQ(world.box[FreeSubscriptionCatalog::kCatalogKey],
            Json::parse(R"([{"id":2,"name":"New","url":"https://n.example"}])"));
  EXPECT_EQ(notifications, 2);
  EXPECT_TRUE(catalog->error().isEmpty());

  const Json cacheBefore = world.box[FreeSubscriptionCatalog::kCatalogKey];
  world.fetch = [] { return SharedResult<Json>::completed(Json::object()); };  // not a list
  ASSERT_TRUE(test::settle(catalog->refresh()));
  EXPECT_EQ(catalog->error(), QStringLiteral("catalog"));
  EXPECT_EQ(catalog->entries().size(), 1u);
  EXPECT_EQ(world.box[FreeSubscriptionCatalog::kCatalogKey], cacheBefore);

  world.fetch = [] { return SharedResult<Json>::completed(Json::array()); };
  world.failWrites = 1;  // the cache write fails: entries stay
  ASSERT_TRUE(test::settle(catalog->refresh()));
  EXPECT_EQ(catalog->error(), QStringLiteral("catalog"));
  EXPECT_EQ(catalog->entries().size(), 1u);
}

TEST(FreeSubscriptionCatalogTest, ImportCases) {
  World world;
  world.accept = [](const Json&) { return false; };  // keep events in the outbox
  auto catalog = world.make();
  std::vector<FreeSubscription> imported;
  std::vector<std::pair<std::int64_t, FreeImportResult>> reported;
  SharedResult<QStringList> gate;  // the first listing waits, so the run is still going
  auto run = catalog->importEntries(
      {entry(1, "https://one.example/s"), entry(2, "https://two.example/s"),
       entry(3, "https://three.example/s"), entry(4, "https://four.example/s")},
      [&] { return gate; }, [&](std::int64_t id, const FreeImportResult& r) { reported.emplace_back(id, r); },
      [&](const FreeSubscription& e) {
        imported.push_back(e);
        if (e.id == 2) return SharedResult<std::int64_t>::completed(0);
        if (e.id == 3)
          return SharedResult<std::int64_t>::failed(std::make_exception_ptr(std::runtime_error("x")));
        return SharedResult<std::int64_t>::completed(5);
      });
  // A second run while one goes returns nothing at once.
  auto second = catalog->importEntries({entry(9, "https://nine.example")}, {}, {}, {});
  ASSERT_TRUE(second.isDone());
  EXPECT_TRUE(second.get().empty());
  gate.complete({QStringLiteral("  https://one.example/s \n")});

  ASSERT_TRUE(test::settle(run));
  const auto results = run.get();
  EXPECT_EQ(results.at(1), (FreeImportResult{FreeImportStatus::existing, 0}));
  EXPECT_EQ(results.at(2), (FreeImportResult{FreeImportStatus::failed, 0}));
  EXPECT_EQ(results.at(3), (FreeImportResult{FreeImportStatus::failed, 0}));
  EXPECT_EQ(results.at(4), (FreeImportResult{FreeImportStatus::added, 5}));
  EXPECT_EQ(reported.size(), 4u);
  ASSERT_EQ(imported.size(), 3u);  // the existing one was never imported
  EXPECT_FALSE(catalog->importing());

  const Json outbox = world.outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0]["subscription_id"], 4);
  EXPECT_EQ(outbox[0]["platform"], kPlatformKey);
  EXPECT_EQ(outbox[0]["install_id"], "device-1");
  EXPECT_EQ(outbox[0]["node_count"], 5);
  EXPECT_EQ(outbox[0]["event_id"].get<std::string>().size(), 36u);
}

TEST(FreeSubscriptionCatalogTest, OutboxKeepsOrderStopsAtHeadAndSurvivesRecreation) {
  World world;
  world.accept = [](const Json&) { return false; };
  {
    auto catalog = world.make();
    auto run = catalog->importEntries(
        {entry(1, "https://a.example"), entry(2, "https://b.example")},
        [] { return SharedResult<QStringList>::completed({}); }, {},
        [](const FreeSubscription&) { return SharedResult<std::int64_t>::completed(1); });
    ASSERT_TRUE(test::settle(run));
    ASSERT_TRUE(test::settle(catalog->flush()));
  }
  ASSERT_EQ(world.outbox().size(), 2u);
  // The first is rejected: the second is not sent in that flush.
  std::vector<Json> attempted;
  world.accept = [&](const Json& e) {
    attempted.push_back(e);
    return e["subscription_id"] != 1;
  };
  auto catalog = world.make();
  ASSERT_TRUE(test::settle(catalog->flush()));
  ASSERT_EQ(attempted.size(), 1u);
  EXPECT_EQ(world.outbox().size(), 2u);

  world.accept = [](const Json&) { return true; };
  ASSERT_TRUE(test::settle(catalog->flush()));
  ASSERT_EQ(world.sent.size(), 2u);
  EXPECT_EQ(world.sent[0]["subscription_id"], 1);
  EXPECT_EQ(world.sent[1]["subscription_id"], 2);
  EXPECT_TRUE(world.outbox().empty());
}

TEST(FreeSubscriptionCatalogTest, OutboxIsCappedDroppingTheOldest) {
  World world;
  world.accept = [](const Json&) { return false; };
  Json stored = Json::array();
  for (int i = 1; i <= FreeSubscriptionCatalog::kOutboxLimit; ++i)
    stored.push_back(Json{{"subscription_id", i}, {"event_id", std::to_string(i)}});
  world.box[FreeSubscriptionCatalog::kOutboxKey] = stored;
  auto catalog = world.make();
  auto run = catalog->importEntries(
      {entry(500, "https://a.example")}, [] { return SharedResult<QStringList>::completed({}); }, {},
      [](const FreeSubscription&) { return SharedResult<std::int64_t>::completed(2); });
  ASSERT_TRUE(test::settle(run));
  const Json outbox = world.outbox();
  ASSERT_EQ(outbox.size(), static_cast<std::size_t>(FreeSubscriptionCatalog::kOutboxLimit));
  EXPECT_EQ(outbox.front()["subscription_id"], 2);
  EXPECT_EQ(outbox.back()["subscription_id"], 500);
}

TEST(FreeSubscriptionCatalogTest, ReportErrorWhenTheEventCannotBeStored) {
  World world;
  world.failWrites = 1;
  auto catalog = world.make();
  auto run = catalog->importEntries(
      {entry(1, "https://a.example")}, [] { return SharedResult<QStringList>::completed({}); }, {},
      [](const FreeSubscription&) { return SharedResult<std::int64_t>::completed(3); });
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(run.get().at(1).status, FreeImportStatus::added);
  EXPECT_EQ(catalog->error(), QStringLiteral("report"));
}

TEST(FreeSubscriptionCatalogTest, DisposedCatalogNotifiesNobody) {
  World world;
  SharedResult<Json> pendingFetch;
  world.fetch = [&] { return pendingFetch; };
  auto catalog = world.make();
  int notifications = 0;
  QObject::connect(catalog.get(), &FreeSubscriptionCatalog::changed, [&] { ++notifications; });
  auto refreshing = catalog->refresh();
  EXPECT_EQ(catalog->refresh(), refreshing);  // shared while it runs
  EXPECT_EQ(notifications, 1);
  catalog->dispose();
  pendingFetch.complete(Json::array());
  ASSERT_TRUE(test::settle(refreshing));
  EXPECT_EQ(notifications, 1);
}

// Delivery through the maker-API client against a local fixture: only an
// answer with code 0 removes the event.
TEST(FreeSubscriptionCatalogTest, MakerApiAnswersDecideDelivery) {
  struct Row {
    const char* name;
    QByteArray answer;
    bool removed;
  };
  const Row rows[] = {
      {"code 0 removes", test::LocalHttpServer::response(200, R"({"code":0,"message":"ok","data":{}})"),
       true},
      {"code 7 keeps", test::LocalHttpServer::response(200, R"({"code":7,"message":"no"})"), false},
      {"HTTP 500 keeps", test::LocalHttpServer::response(500, "oops", "text/plain"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LocalHttpServer server([&](const test::LocalHttpServer::Request&) { return row.answer; });
    const QString origin = server.origin();
    ApiClient client([origin] { return origin; },
                     []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [] {});
    World world;
    world.box[FreeSubscriptionCatalog::kOutboxKey] =
        Json::parse(R"([{"subscription_id":1,"event_id":"e1"}])");
    auto sender = freeImportEventSender(client);
    FreeSubscriptionCatalog catalog(
        [] { return SharedResult<Json>::completed(Json::array()); },
        [] { return SharedResult<QString>::completed(QString()); },
        [&](const QString& key) { return world.box.count(key) ? world.box[key] : Json(); }, sender,
        [&](const QString& key, const Json& list) {
          world.box[key] = list;
          return SharedResult<>::completed();
        });
    ASSERT_TRUE(test::settle(catalog.flush()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_TRUE(server.requests()[0].target.endsWith("/api/client/free-subscriptions/imports"));
    EXPECT_EQ(Json::parse(server.requests()[0].body.toStdString())["event_id"], "e1");
    EXPECT_EQ(world.outbox().empty(), row.removed);
  }
}

}  // namespace
}  // namespace zelk
