/*
 * Drives the promotion page as a user would, with real widgets in a shown window. Page puts a
 * PromotionScreen over a repository fed by a local server, a map as cache and a given asset text,
 * and records the links opened and the notices shown. Tests choose the server's answer, wait until
 * the screen reports a list or an error, then look at the current page of its stack and the labels
 * in it. Network timeouts follow the fake clock, whereas waiting for widgets uses real time.
 */
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/promotion/screens/promotion_screen.h"
#include "features/promotion/services/promotion_repository.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

// The first entry has both languages and a description; the second has one plain title for either
// language and an empty description, so it shows no description label.
const QByteArray kTwoPromotions = R"({"code":0,"data":{"promotions":[
  {"title":{"zh":"年度会员八折","en":"20% off the yearly plan"},
   "description":{"zh":"新用户首年享受八折优惠，支持全部节点与多设备同时在线。","en":"New users get 20% off their first year, with every node and several devices online at once."},
   "url":"https://offers.example/yearly"},
  {"title":"Invite a friend","description":"","url":"https://offers.example/invite"}]}})";

// The window comes after the repository and is therefore destroyed before it, taking its child
// screen along while the repository the screen uses still exists.
struct Page {
  FakeClock clock;
  LocalHttpServer server;
  QString origin;
  ApiClient api;
  std::map<QString, nlohmann::json> stored;
  PromotionRepository repository;
  QWidget window;
  QList<QUrl> opened;
  QStringList notices;
  bool openSucceeds = true;
  PromotionScreen* screen = nullptr;

  // With configured false the origin is empty, which is how a missing service host looks to the
  // client, even though the server is running.
  explicit Page(LocalHttpServer::Handler handler, const QString& language, QString asset = {},
                bool configured = true)
      : server(std::move(handler)),
        origin(configured ? server.origin() : QString()),
        api([this] { return origin; }, {}, {}, clock),
        repository(api,
                   {[this](const QString& key) -> std::optional<nlohmann::json> {
                      auto it = stored.find(key);
                      if (it == stored.end()) return std::nullopt;
                      return it->second;
                    },
                    [this](const QString& key, const nlohmann::ordered_json& value) {
                      stored[key] = nlohmann::json::parse(value.dump());
                      return SharedResult<>::completed();
                    }},
                   [asset] { return asset; }) {
    // The language is set before the screen is built, so its first load already asks for the right
    // one.
    DesktopLocaleScope::set(&window, language);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    screen = new PromotionScreen(
        repository,
        [this](const QUrl& url) {
          opened << url;
          return openSucceeds;
        },
        [this](QWidget*, const QString& text) { notices << text; }, &window);
    layout->addWidget(screen);
    test::showWindow(window, {720, 480});
  }
  QWidget* current() const {
    return screen->findChild<QStackedWidget*>(QStringLiteral("promotionBody"))->currentWidget();
  }
  template <typename T>
  T* child(const char* name) const {
    return screen->findChild<T*>(QString::fromLatin1(name));
  }
  // Returns quietly when the ten seconds run out, so the checks after the call have to catch a
  // state that did not come.
  void waitFor(const std::function<bool()>& done) {
    // A real-time guard only: the progress bar's animation keeps events coming.
    QDeadlineTimer deadline(10'000);
    while (!done() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    test::settleUi();
  }
};

TEST(PromotionScreenTest, ShowsTheCardsInEachLanguage) {
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    Page page([](const auto&) { return LocalHttpServer::response(200, kTwoPromotions); }, language);
    EXPECT_EQ(page.current()->findChild<QWidget*>(QStringLiteral("promotionProgress")) != nullptr, true)
        << "nothing cached: the progress indicator first";
    page.waitFor([&] { return page.screen->shownList().has_value(); });
    const QList<QLabel*> titles = page.screen->findChildren<QLabel*>(QStringLiteral("promotionTitle"));
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0]->text(), language == QLatin1String("zh") ? QStringLiteral("年度会员八折")
                                                                 : QStringLiteral("20% off the yearly plan"));
    EXPECT_EQ(page.screen->findChildren<QLabel*>(QStringLiteral("promotionDescription")).size(), 1);
    test::saveScreenshot(page.window, QStringLiteral("promotions-") + language);
  }
}

TEST(PromotionScreenTest, EmptyListAndReload) {
  int calls = 0;
  Page page(
      [&](const auto&) {
        // The first load has no source left: the server fails, nothing is cached and the asset is
        // not JSON. The reload gets a valid empty list, which counts as a result and shows the
        // empty text, not the reload page.
        return ++calls == 1 ? LocalHttpServer::response(500, "<html>", "text/html")
                            : LocalHttpServer::response(200, R"({"code":0,"data":{"promotions":[]}})");
      },
      QStringLiteral("zh"), QStringLiteral("not json"));
  page.waitFor([&] { return page.screen->error().has_value(); });
  auto* reload = page.child<QPushButton>("promotionReload");
  // The stack's page is the button's parent, so that is what is compared.
  ASSERT_EQ(page.current(), reload->parentWidget()) << "nothing to show: the reload button";
  EXPECT_TRUE(reload->text().endsWith(QStringLiteral("重新加载")));
  test::saveScreenshot(page.window, QStringLiteral("promotions-reload-zh"));
  QTest::mouseClick(reload, Qt::LeftButton);
  page.waitFor([&] { return page.screen->shownList().has_value(); });
  EXPECT_EQ(page.current(), page.child<QLabel>("promotionEmpty"));
  EXPECT_EQ(page.child<QLabel>("promotionEmpty")->text(), QStringLiteral("暂无推广内容"));
}

// Without the maker's host only the shipped list can show: when it has
// nothing, the page says why and offers no reload, which could bring nothing.
TEST(PromotionScreenTest, AnUnsetServiceSaysSoInsteadOfAnEmptyListOrAReload) {
  struct Row {
    const char* what;
    QString asset;
    QString language;
    QString text;  // empty: the shipped card shows
  } rows[] = {
      {"empty shipped list", QStringLiteral("[]"), QStringLiteral("en"),
       QStringLiteral("No promotion service is configured, so there are no promotions to show.")},
      {"unreadable shipped list", QStringLiteral("not json"), QStringLiteral("zh"),
       QStringLiteral("未配置推广服务，暂无可显示的推广内容。")},
      {"shipped promotion", QStringLiteral(R"([{"title":"Shipped","url":"https://a.example"}])"),
       QStringLiteral("en"), QString()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The server would offer two promotions if it were asked, so a single title in the last row
    // can only be the shipped one.
    Page page([](const auto&) { return LocalHttpServer::response(200, kTwoPromotions); }, row.language,
              row.asset, false);
    // Ends on either outcome, since the rows include both a readable and an unreadable asset.
    page.waitFor([&] { return page.screen->shownList().has_value() || page.screen->error().has_value(); });
    auto* unconfigured = page.child<QLabel>("promotionUnconfigured");
    ASSERT_NE(unconfigured, nullptr);
    if (row.text.isEmpty()) {
      EXPECT_EQ(page.screen->findChildren<QLabel*>(QStringLiteral("promotionTitle")).size(), 1);
      EXPECT_NE(page.current(), unconfigured);
    } else {
      EXPECT_EQ(page.current(), unconfigured);
      EXPECT_EQ(unconfigured->text(), row.text);
      EXPECT_FALSE(page.child<QPushButton>("promotionReload")->isVisible());
    }
    EXPECT_TRUE(page.server.requests().empty()) << "nothing is sent";
  }
}

TEST(PromotionScreenTest, LanguageSwitchDropsTheLateAnswer) {
  const QString asset = QStringLiteral(R"([{"title":"From the asset","url":"https://a.example"}])");
  Page page(
      [](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
        // Giving no response leaves the request open, so its load is still running when the
        // language changes.
        if (r.target.contains("locale=en")) return std::nullopt;  // English stalls
        return LocalHttpServer::response(
            200, R"({"code":0,"data":{"promotions":[{"title":"中文","url":"https://z"}]}})");
      },
      QStringLiteral("en"), asset);
  // Waits until the request has reached the server; a switch before that would not test a late
  // answer.
  page.waitFor([&] { return page.server.requests().size() == 1; });
  DesktopLocaleScope::set(&page.window, QStringLiteral("zh"));
  page.waitFor([&] { return page.screen->shownList().has_value(); });
  ASSERT_EQ(page.screen->shownList()->value(0).name, QStringLiteral("中文"));
  // The English request times out and its load ends with the asset list: too late.
  page.clock.advance(std::chrono::seconds(31));
  // The asset list being cached under en is the sign that the old load has ended; checking the
  // screen before that would prove nothing.
  page.waitFor([&] { return page.repository.readCached(QStringLiteral("en")).has_value(); });
  ASSERT_TRUE(page.repository.readCached(QStringLiteral("en")).has_value());
  EXPECT_EQ(page.screen->shownList()->value(0).name, QStringLiteral("中文"));
}

TEST(PromotionScreenTest, OnlyWebLinksAreOpened) {
  Page page([](const auto&) { return LocalHttpServer::response(200, kTwoPromotions); }, QStringLiteral("en"));
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://offers.example/a", true}, {"HTTP://offers.example/b", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},     {"zelk://connect", false},         {"https://", false},
      {"not a url at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both records start empty for each row, so one link or one notice belongs to that row alone.
    page.opened.clear();
    page.notices.clear();
    page.screen->openPromotion({QStringLiteral("T"), {}, QString::fromLatin1(c.url)});
    EXPECT_EQ(page.opened.size(), c.opens ? 1 : 0);
    EXPECT_EQ(page.notices, c.opens ? QStringList() : QStringList{QStringLiteral("Unable to open link")});
  }
  // Here the address is accepted but the opener answers false, and the user gets the same notice
  // as for a refused address.
  page.openSucceeds = false;
  page.notices.clear();
  page.screen->openPromotion({QStringLiteral("T"), {}, QStringLiteral("https://offers.example/a")});
  EXPECT_EQ(page.notices, QStringList{QStringLiteral("Unable to open link")}) << "the system refused";
}

TEST(PromotionScreenTest, ClickingACardOpensIt) {
  Page page([](const auto&) { return LocalHttpServer::response(200, kTwoPromotions); }, QStringLiteral("en"));
  page.waitFor([&] { return page.screen->shownList().has_value(); });
  QList<QWidget*> cards = page.screen->findChildren<QWidget*>(QStringLiteral("promotionCard"));
  ASSERT_EQ(cards.size(), 2);
  // Aims near the card's top right corner and not at its centre, the default point, so that the
  // card itself has to react and not just its text.
  QTest::mouseClick(cards[1], Qt::LeftButton, {}, QPoint(cards[1]->width() - 10, 10));
  EXPECT_EQ(page.opened, QList<QUrl>{QUrl(QStringLiteral("https://offers.example/invite"))});
}

}  // namespace
}  // namespace zelk
