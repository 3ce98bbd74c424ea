/*
 * Exercises promotion parsing and the repository that loads promotion lists. The first two tests
 * call the text and list parsers directly, with tables pairing an input with either a result or an
 * exact error message. The rest run a Harness, in which a local HTTP server, a map as cache and a
 * counted asset text feed one PromotionRepository. A refresh takes the server's reply when it
 * parses, then the cached list, then the asset, and its outcome is read from the returned result,
 * the map and the counters. Results have to be settled before they are read.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/api/platform_words.h"
#include "features/promotion/models/promotion.h"
#include "features/promotion/services/promotion_repository.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using PlainJson = nlohmann::json;
using test::LocalHttpServer;

// A tag counts as Chinese when its language part is zh, whatever the case, the separator or the
// spaces around it. "zhx" gives en, so a bare prefix is not enough, and other or empty tags also
// fall to en.
TEST(PromotionTextTest, LocaleAndLocalizedText) {
  const std::pair<const char*, const char*> locales[] = {
      {"zh", "zh"},    {"ZH-Hant", "zh"}, {" zh_CN ", "zh"}, {"zh-TW", "zh"},
      {"en-US", "en"}, {"ja", "en"},      {"zhx", "en"},     {"", "en"}};
  for (const auto& [locale, expected] : locales) {
    EXPECT_EQ(promotionLocale(QString::fromLatin1(locale)), QString::fromLatin1(expected)) << locale;
  }
  struct Case {
    const char* name;
    PlainJson value;
    const char* locale;
    const char* text;  // null when it raises
    const char* error;
  };
  // English text stands in for a missing Chinese entry but not the other way round: {"zh":"Z"}
  // read for en gives an empty text, without raising. Values of a wrong JSON type raise.
  const Case cases[] = {
      {"none", nullptr, "en", "", nullptr},
      {"text trimmed", " Hi ", "zh", "Hi", nullptr},
      {"only en, for zh", {{"en", "E"}}, "zh", "E", nullptr},
      {"only en, for de", {{"en", "E"}}, "de", "E", nullptr},
      {"only zh, for en", {{"zh", "Z"}}, "en", "", nullptr},
      {"zh for zh", {{"zh", " Z "}, {"en", "E"}}, "zh-CN", "Z", nullptr},
      {"a number", 5, "en", nullptr, "Invalid promotion text"},
      {"a list", PlainJson::array({"x"}), "en", nullptr, "Invalid promotion text"},
      {"entry is a number", {{"en", 1}}, "en", nullptr, "Invalid promotion translation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      EXPECT_EQ(localizedPromotionText(c.value, QString::fromLatin1(c.locale)), QString::fromLatin1(c.text));
    } else {
      // Caught by hand because the message matters as well as the type; a call that returns
      // reaches ADD_FAILURE.
      try {
        localizedPromotionText(c.value, QString::fromLatin1(c.locale));
        ADD_FAILURE();
      } catch (const PromotionFormatError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(PromotionTest, ParseListRejectsTheWholeListForOneBadElement) {
  struct Case {
    const char* name;
    const char* json;
    const char* locale;
    const char* error;  // null: parses
  };
  // A title that comes out empty for the locale makes its element invalid, so the Chinese-only
  // title fails in English with "Invalid promotion" and not with a translation error. The
  // empty-url row puts a good element first to show that it is not returned on its own.
  const Case cases[] = {
      {"api form", R"([{"title":{"zh":"中","en":"En"},"description":" d ","url":" https://a.example/ "}])",
       "en", nullptr},
      {"cache form", R"([{"name":"N","description":"","url":"https://a.example"}])", "en", nullptr},
      {"null title reads name", R"([{"title":null,"name":"N","url":"u"}])", "en", nullptr},
      {"not a list", R"({"a":1})", "en", "Invalid promotions response"},
      {"element not an object", R"([1])", "en", "Invalid promotion"},
      {"url not text", R"([{"title":"T","url":5}])", "en", "Invalid promotion"},
      {"empty url", R"([{"title":"T","url":"https://a.example"},{"title":"T","url":"  "}])", "en",
       "Invalid promotion"},
      {"chinese-only title in english", R"([{"title":{"zh":"中"},"url":"u"}])", "en", "Invalid promotion"},
      {"bad translation", R"([{"title":{"en":3},"url":"u"}])", "en", "Invalid promotion translation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const QList<Promotion> list =
          Promotion::parseList(PlainJson::parse(c.json), QString::fromLatin1(c.locale));
      EXPECT_EQ(c.error, nullptr);
      ASSERT_EQ(list.size(), 1);
      EXPECT_FALSE(list[0].name.isEmpty());
      // The language was settled at the first parse, so the cache form is read without naming a
      // locale.
      EXPECT_EQ(Promotion::parseList(PlainJson::parse(PlainJson::array({list[0].toJson()}).dump()))[0],
                list[0])
          << "the cache form reads back";
    } catch (const PromotionFormatError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  const auto zh = Promotion::parseList(PlainJson::parse(R"([{"title":{"zh":"中","en":"En"},"url":"u"}])"),
                                       QStringLiteral("zh"));
  EXPECT_EQ(zh[0].name, QStringLiteral("中"));
}

// A repository over a local server, an in-memory cache and a counted asset.
struct Harness {
  // Members are built in declaration order: origin needs the running server, api reads origin, and
  // repository comes last because it takes api and callbacks that reach stored, assetReads and
  // asset.
  LocalHttpServer server;
  QString origin;
  ApiClient api;
  std::map<QString, PlainJson> stored;
  int assetReads = 0;
  QString asset = QStringLiteral(R"([{"title":{"zh":"资产","en":"Asset"},"url":"https://asset.example"}])");
  PromotionRepository repository;

  explicit Harness(LocalHttpServer::Handler handler)
      : server(std::move(handler)),
        origin(server.origin()),
        api([this] { return origin; }, {}, {}),
        repository(api, cacheStore(), [this] {
          ++assetReads;
          return asset;
        }) {}
  PromotionRepository::CacheStore cacheStore() {
    return {[this](const QString& key) -> std::optional<PlainJson> {
              auto it = stored.find(key);
              if (it == stored.end()) return std::nullopt;
              return it->second;
            },
            [this](const QString& key, const nlohmann::ordered_json& value) {
              // Going through text turns the ordered JSON into the sorted kind, so tests can
              // compare stored values without regard to key order.
              stored[key] = PlainJson::parse(value.dump());
              return SharedResult<>::completed();
            }};
  }
  QList<Promotion> refresh(const QString& language) {
    auto result = repository.refresh(language);
    test::settle(result);
    return result.get();
  }
};

// Wraps data in the reply envelope with code 0, the form the repository accepts; a code of 1 makes
// the load fall through to its other sources.
std::optional<QByteArray> answer(const char* data) {
  return LocalHttpServer::response(200, QByteArray(R"({"code":0,"data":)") + data + "}");
}

TEST(PromotionRepositoryTest, EmptyReplyIsStoredUnderTheLanguage) {
  Harness h([](const auto&) { return answer(R"({"promotions":[]})"); });
  EXPECT_TRUE(h.refresh(QStringLiteral("ru")).isEmpty());
  const QString key = QStringLiteral("promotions.cache.v1.%1.ru").arg(QLatin1String(kPlatformKey));
  ASSERT_TRUE(h.stored.count(key));
  EXPECT_EQ(h.stored[key], PlainJson::array());
  ASSERT_EQ(h.server.requests().size(), 1);
  // The cache key keeps the app's language, ru, while the request asks for en, the locale
  // promotionLocale gives for it.
  EXPECT_EQ(h.server.requests()[0].target,
            QByteArray("/api/client/promotions?platform=") + kPlatformKey + "&locale=en");
}

TEST(PromotionRepositoryTest, ChineseOnlyTitleFallsBackToTheCacheUntouched) {
  Harness h(
      [](const auto&) { return answer(R"({"promotions":[{"title":{"zh":"中"},"url":"https://x"}]})"); });
  const QString key = PromotionRepository::cacheKey(QStringLiteral("en"));
  h.stored[key] = PlainJson::parse(R"([{"name":"Old","description":"","url":"https://old"}])");
  const QList<Promotion> list = h.refresh(QStringLiteral("en"));
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].name, QStringLiteral("Old"));
  EXPECT_EQ(h.stored[key], PlainJson::parse(R"([{"name":"Old","description":"","url":"https://old"}])"));
  EXPECT_EQ(h.assetReads, 0);
  EXPECT_EQ(h.refresh(QStringLiteral("zh"))[0].name, QStringLiteral("中")) << "Chinese reads the same reply";
}

TEST(PromotionRepositoryTest, OfflineShowsTheAssetThenItsCachedCopy) {
  Harness h([](const auto&) { return LocalHttpServer::response(503, "<html>", "text/html"); });
  const QList<Promotion> first = h.refresh(QStringLiteral("de"));
  ASSERT_EQ(first.size(), 1);
  EXPECT_EQ(first[0].name, QStringLiteral("Asset"));
  EXPECT_EQ(h.assetReads, 1);
  EXPECT_TRUE(h.stored.count(PromotionRepository::cacheKey(QStringLiteral("de"))));

  // A later run: a fresh repository over the same stored cache.
  PromotionRepository later(h.api, h.cacheStore(), [&] {
    ++h.assetReads;
    return QString();
  });
  auto again = later.refresh(QStringLiteral("de"));
  ASSERT_TRUE(test::settle(again));
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(h.assetReads, 1);
}

TEST(PromotionRepositoryTest, EverythingFailingFailsTheLoad) {
  // Each of the three sources is spoiled in its own way: the server answers code 1, the cache
  // holds a text and not a list, and the asset is cut-off JSON.
  Harness h([](const auto&) { return LocalHttpServer::response(200, R"({"code":1})"); });
  h.asset = QStringLiteral("{broken");
  h.stored[PromotionRepository::cacheKey(QStringLiteral("en"))] = PlainJson("not a list");
  auto result = h.repository.refresh(QStringLiteral("en"));
  ASSERT_TRUE(test::settle(result));
  EXPECT_TRUE(result.isFailed());
}

TEST(PromotionRepositoryTest, OneLoadPerLanguageAtATime) {
  Harness h([](const auto&) { return answer(R"({"promotions":[{"title":"T","url":"https://t"}]})"); });
  auto a = h.repository.refresh(QStringLiteral("en"));
  auto b = h.repository.refresh(QStringLiteral("en"));
  auto c = h.repository.refresh(QStringLiteral("zh"));
  EXPECT_TRUE(a == b);
  ASSERT_TRUE(test::settle(a) && test::settle(c));
  // Three calls make two requests: the second English call shares the first one's load, the
  // Chinese call has its own.
  EXPECT_EQ(h.server.requests().size(), 2);
  auto d = h.repository.refresh(QStringLiteral("en"));
  EXPECT_FALSE(d == a) << "a finished load is not joined";
  test::settle(d);
}

}  // namespace
}  // namespace zelk
