#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include "core/base/fake_clock.h"
#include "free_subscriptions/ip_browser/zelk_node_ip_browser.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

const QString kPing0Answer = QStringLiteral(R"({"ip":"8.8.8.8","type":"IDC机房IP","score":"37 %"})");
const QString kIppureAnswer = QStringLiteral(R"({"ip":"1.1.1.1","type":"住宅IP","score":"20% low"})");
const QString kChallenge = QStringLiteral(R"({"challenge":true})");

// What one page does in the fake browser: its script's answers in turn (the
// last one repeats; none is a page not there yet), or a start or a script
// that never ends.
struct FakePage {
  std::vector<std::optional<QString>> answers;
  bool startHangs = false;
  bool scriptHangs = false;
};

// A browser environment in memory that records what the lookup did to it.
class FakeBrowser {
 public:
  std::map<QString, FakePage> pages;  // by host
  bool environmentFails = false;
  QString folder;
  QStringList arguments;
  bool folderWasPrivate = false;
  std::vector<QString> opened;
  int evaluations = 0;
  int environmentsDisposed = 0;
  int viewsStarted = 0;
  int viewsDisposed = 0;
  std::vector<SharedResult<std::shared_ptr<IPBrowserView>>> hangingStarts;

  IPBrowserEnvironmentMaker maker() {
    return [this](const QString& userData, const QStringList& args) {
      folder = userData;
      arguments = args;
      folderWasPrivate =
          QFileInfo(userData).isDir() &&
          QFileInfo(userData).permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
      if (environmentFails)
        return SharedResult<std::shared_ptr<IPBrowserEnvironment>>::failed(
            std::make_exception_ptr(std::runtime_error("no browser")));
      return SharedResult<std::shared_ptr<IPBrowserEnvironment>>::completed(
          std::make_shared<Environment>(*this));
    };
  }

 private:
  class View final : public IPBrowserView {
   public:
    View(FakeBrowser& b, FakePage& p) : m_browser(b), m_page(p) {}
    SharedResult<std::optional<QString>> evaluate(const QString&) override {
      ++m_browser.evaluations;
      if (m_page.scriptHangs) return SharedResult<std::optional<QString>>();
      const std::size_t at = std::min(m_next++, m_page.answers.size() - 1);
      return SharedResult<std::optional<QString>>::completed(m_page.answers.at(at));
    }
    SharedResult<> dispose() override {
      if (!m_disposed) ++m_browser.viewsDisposed;
      m_disposed = true;
      return SharedResult<>::completed();
    }

   private:
    FakeBrowser& m_browser;
    FakePage& m_page;
    std::size_t m_next = 0;
    bool m_disposed = false;
  };

  class Environment final : public IPBrowserEnvironment {
   public:
    explicit Environment(FakeBrowser& b) : m_browser(b) {}
    SharedResult<std::shared_ptr<IPBrowserView>> startView(const QUrl& page) override {
      m_browser.opened.push_back(page.toString());
      FakePage& fake = m_browser.pages[page.host()];
      ++m_browser.viewsStarted;
      if (fake.startHangs) {
        m_browser.hangingStarts.emplace_back();
        return m_browser.hangingStarts.back();
      }
      return SharedResult<std::shared_ptr<IPBrowserView>>::completed(std::make_shared<View>(m_browser, fake));
    }
    SharedResult<> dispose() override {
      ++m_browser.environmentsDisposed;
      return SharedResult<>::completed();
    }

   private:
    FakeBrowser& m_browser;
  };
};

QCoro::Task<bool> answeredAtOnce(bool value) { co_return value; }

class ZelkNodeIPBrowserTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeBrowser fake;
  IPBrowserSettings settings;
  std::set<QString> tunnelled = {QStringLiteral("ping0.page.test"), QStringLiteral("ippure.page.test")};

  ZelkNodeIPBrowserTest() {
    settings.ping0Host = QStringLiteral("ping0.page.test");
    settings.ippureHost = QStringLiteral("ippure.page.test");
  }

  NodeIPBrowserProxy proxy() {
    return {4321, [this](QString host) { return answeredAtOnce(tunnelled.contains(host)); }};
  }

  SharedResult<std::optional<NodeIPBrowserResult>> start(ZelkNodeIPBrowser& browser) {
    return SharedResult<std::optional<NodeIPBrowserResult>>::run(browser.lookup(proxy()));
  }

  // Lets the fake time run on in poll steps until the lookup ends.
  std::optional<NodeIPBrowserResult> finish(SharedResult<std::optional<NodeIPBrowserResult>> looking) {
    for (int step = 0; step < 400 && !looking.isDone(); ++step) {
      test::drainEvents();
      if (!looking.isDone()) clock.advance(Millis(250));
    }
    EXPECT_TRUE(looking.isDone());
    return looking.isDone() ? looking.get() : std::nullopt;
  }

  std::optional<NodeIPBrowserResult> lookUp() {
    ZelkNodeIPBrowser browser(
        clock, [this] { return settings; }, fake.maker());
    return finish(start(browser));
  }
};

TEST_F(ZelkNodeIPBrowserTest, ThePagesAreReadInOrderUntilOneGivesAVerdict) {
  struct Case {
    const char* name;
    std::vector<std::optional<QString>> ping0;
    std::vector<std::optional<QString>> ippure;
    std::optional<NodeIPBrowserResult> expected;
    std::vector<QString> opened;
  } cases[] = {
      {"ping0 answers after loading",
       {std::nullopt, QStringLiteral("null"), kPing0Answer},
       {kIppureAnswer},
       NodeIPBrowserResult{QStringLiteral("idc"), 37, QStringLiteral("ping0")},
       {QStringLiteral("https://ping0.page.test/")}},
      {"a challenge falls through to ippure",
       {kChallenge},
       {QStringLiteral("null"), kIppureAnswer},
       NodeIPBrowserResult{QStringLiteral("home"), 20, QStringLiteral("ippure")},
       {QStringLiteral("https://ping0.page.test/"), QStringLiteral("https://ippure.page.test/")}},
      {"not JSON ends the page",
       {QStringLiteral("<html>")},
       {kIppureAnswer},
       NodeIPBrowserResult{QStringLiteral("home"), 20, QStringLiteral("ippure")},
       {QStringLiteral("https://ping0.page.test/"), QStringLiteral("https://ippure.page.test/")}},
      {"no verdict on either page",
       {QStringLiteral("null")},
       {QStringLiteral(R"({"ip":"10.0.0.1","type":"住宅IP","score":"20%"})")},
       std::nullopt,
       {QStringLiteral("https://ping0.page.test/"), QStringLiteral("https://ippure.page.test/")}},
  };
  for (const Case& c : cases) {
    fake = FakeBrowser();
    fake.pages[QStringLiteral("ping0.page.test")].answers = c.ping0;
    fake.pages[QStringLiteral("ippure.page.test")].answers = c.ippure;
    EXPECT_EQ(lookUp(), c.expected) << c.name;
    EXPECT_EQ(fake.opened, c.opened) << c.name;
    EXPECT_EQ(fake.arguments,
              QStringList({QStringLiteral("--proxy-server=http://127.0.0.1:4321"),
                           QStringLiteral("--proxy-bypass-list=<-loopback>"),
                           QStringLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")}))
        << c.name;
    EXPECT_TRUE(fake.folderWasPrivate) << c.name;
    EXPECT_TRUE(QFileInfo(fake.folder).fileName().startsWith(QStringLiteral("zelk-ip-browser-"))) << c.name;
    EXPECT_FALSE(QFileInfo::exists(fake.folder)) << c.name;
    EXPECT_EQ(fake.viewsDisposed, fake.viewsStarted) << c.name;
    EXPECT_EQ(fake.environmentsDisposed, 1) << c.name;
  }
}

TEST_F(ZelkNodeIPBrowserTest, AVerdictCountsOnlyWhenThePageCameThroughTheNode) {
  tunnelled = {QStringLiteral("ippure.page.test")};
  fake.pages[QStringLiteral("ping0.page.test")].answers = {kPing0Answer};
  fake.pages[QStringLiteral("ippure.page.test")].answers = {kIppureAnswer};
  const std::optional<NodeIPBrowserResult> found = lookUp();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, QStringLiteral("ippure"));
  // ping0 was watched for its whole 18 s, polled every 500 ms.
  EXPECT_EQ(fake.evaluations, 36 + 1);
}

TEST_F(ZelkNodeIPBrowserTest, HangingStartsAndScriptsEndAtTheirLimits) {
  fake.pages[QStringLiteral("ping0.page.test")].startHangs = true;
  fake.pages[QStringLiteral("ippure.page.test")].scriptHangs = true;
  ZelkNodeIPBrowser browser(
      clock, [this] { return settings; }, fake.maker());
  SharedResult<std::optional<NodeIPBrowserResult>> looking = start(browser);
  test::drainEvents();
  clock.advance(ZelkNodeIPBrowser::kPageStartLimit - Millis(1));
  test::drainEvents();
  EXPECT_EQ(fake.opened.size(), 1u);
  clock.advance(Millis(1));
  test::drainEvents();
  ASSERT_EQ(fake.opened.size(), 2u);
  // First poll at 500 ms; its script gets 3 s.
  clock.advance(ZelkNodeIPBrowser::kPagePoll + ZelkNodeIPBrowser::kScriptLimit - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(looking.isDone());
  clock.advance(Millis(1));
  test::drainEvents();
  ASSERT_TRUE(looking.isDone());
  EXPECT_EQ(looking.get(), std::nullopt);
  EXPECT_EQ(fake.evaluations, 1);
  EXPECT_FALSE(QFileInfo::exists(fake.folder));

  // The view that starts after all is ended at once.
  ASSERT_EQ(fake.hangingStarts.size(), 1u);
  class LateView final : public IPBrowserView {
   public:
    explicit LateView(bool& disposed) : m_disposed(disposed) {}
    SharedResult<std::optional<QString>> evaluate(const QString&) override {
      return SharedResult<std::optional<QString>>::completed(std::nullopt);
    }
    SharedResult<> dispose() override {
      m_disposed = true;
      return SharedResult<>::completed();
    }

   private:
    bool& m_disposed;
  };
  bool lateDisposed = false;
  fake.hangingStarts[0].complete(std::shared_ptr<IPBrowserView>(std::make_shared<LateView>(lateDisposed)));
  EXPECT_TRUE(lateDisposed);
}

TEST_F(ZelkNodeIPBrowserTest, NothingConfiguredOrNoBrowserGivesNone) {
  fake.pages[QStringLiteral("ping0.page.test")].answers = {kPing0Answer};
  fake.environmentFails = true;
  EXPECT_EQ(lookUp(), std::nullopt);
  EXPECT_FALSE(fake.folder.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(fake.folder));

  fake = FakeBrowser();
  settings = IPBrowserSettings();
  // A host the proxy rule could never carry counts as none configured.
  settings.ping0Host = QStringLiteral("bad host/");
  EXPECT_EQ(lookUp(), std::nullopt);
  EXPECT_TRUE(fake.folder.isEmpty());
}

TEST_F(ZelkNodeIPBrowserTest, LookupsOfTheWholeProgramRunOneAfterTheOther) {
  fake.pages[QStringLiteral("ping0.page.test")].answers = {std::nullopt, std::nullopt, kPing0Answer};
  FakeBrowser second;
  second.pages[QStringLiteral("ping0.page.test")].answers = {kPing0Answer};
  ZelkNodeIPBrowser one(
      clock, [this] { return settings; }, fake.maker());
  auto other = std::make_unique<ZelkNodeIPBrowser>(
      clock, [this] { return settings; }, second.maker());
  SharedResult<std::optional<NodeIPBrowserResult>> first = start(one);
  SharedResult<std::optional<NodeIPBrowserResult>> next = start(*other);
  other.reset();  // a queued lookup does not need its browser object
  test::drainEvents();
  EXPECT_FALSE(fake.folder.isEmpty());
  EXPECT_TRUE(second.folder.isEmpty());
  ASSERT_TRUE(finish(first));
  EXPECT_TRUE(finish(next));
  EXPECT_FALSE(second.folder.isEmpty());
}

TEST(IPBrowserSettingsTest, PagesAndAllowedHosts) {
  IPBrowserSettings s;
  s.ippureHost = QStringLiteral("ippure.page.test");
  s.ping0Host = QStringLiteral("ping0.page.test");
  s.ping0Origin = QStringLiteral("https://www.ping0.page.test");
  s.echoHosts = {QStringLiteral("echo.test"), QStringLiteral("ping0.page.test"), QStringLiteral("x:80")};
  const QList<IPBrowserPage> pages = s.pages();
  ASSERT_EQ(pages.size(), 2);
  EXPECT_EQ(pages[0].kind, QStringLiteral("ping0"));
  EXPECT_EQ(pages[0].origin, QStringLiteral("https://www.ping0.page.test"));
  EXPECT_EQ(pages[1].kind, QStringLiteral("ippure"));
  EXPECT_EQ(pages[1].origin, QStringLiteral("https://ippure.page.test"));
  EXPECT_EQ(s.allowedHosts(), QStringList({QStringLiteral("ping0.page.test"),
                                           QStringLiteral("ippure.page.test"), QStringLiteral("echo.test")}));
}

TEST(IPBrowserSettingsTest, ThePageScriptCarriesItsDataAsJson) {
  const QString script = ZelkNodeIPBrowser::pageScript(
      {QStringLiteral("ping0"), QStringLiteral("p.test"), QStringLiteral("https://p.test\")+alert(1)+(\"")},
      QStringLiteral("challenge.test"));
  EXPECT_TRUE(script.startsWith(QStringLiteral("(function (config)")));
  EXPECT_TRUE(
      script.endsWith(QStringLiteral(R"()({"challengeHost":"challenge.test","host":"p.test","kind":"ping0",)"
                                     R"("origin":"https://p.test\")+alert(1)+(\""});)")));
}

}  // namespace
}  // namespace zelk
