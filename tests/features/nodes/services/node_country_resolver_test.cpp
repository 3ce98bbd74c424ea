/*
 * Checks how a node's country is guessed from its name and server, how it is looked up over HTTP,
 * how IP metadata spreads between nodes of one address, and how the lookup's base URLs are stored.
 * The table tests call the functions directly. The fixture tests run a resolver against a scripted
 * local HTTP server, a DNS answer completed by hand and a fake clock, so timeouts are stepped
 * through rather than waited for. A scripted answer must be set before its request arrives,
 * because the server picks it at that moment. The recorded requests and DNS questions then show
 * whom the resolver asked, and in what order.
 */
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "features/nodes/services/node_country_resolver.h"
#include "features/nodes/services/node_geolocation_settings.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The rows pin which rule wins. "tokyo hk" gives HK although tokyo comes first in the text,
// because the keyword table's order decides. The server's last label counts when no keyword
// matches: "host.example.io" gives IO from its two letters, "host.example.com" gives nothing, and
// "uk" becomes GB rather than being copied as it stands.
TEST(InferCountry, KeywordsInTableOrderThenTheLastLabel) {
  const struct {
    const char* what;
    const char* name;
    const char* server;
    const char* code;
  } rows[] = {
      {"word_before_dash_and_number", "US-01", "a.example.com", "US"},
      {"digit_does_not_stop_a_match", "cn2 line", "a.example.com", "CN"},
      {"inside_a_word_is_no_match", "hidden", "a.example.com", ""},
      {"table_order_not_text_order", "tokyo hk", "a.example.com", "HK"},
      {"chinese_anywhere", "高速香港节点", "a.example.com", "HK"},
      {"chinese_japan", "日本01", "1.2.3.4", "JP"},
      {"upper_case_name", "JAPAN", "1.2.3.4", "JP"},
      {"dashed_keyword", "Hong-Kong 3", "1.2.3.4", "HK"},
      {"whole_word_beats_prefix", "russia", "1.2.3.4", "RU"},
      {"keyword_in_server", "node", "sg.example.net", "SG"},
      {"two_letter_label", "node", "host.example.io", "IO"},
      {"three_letter_label", "node", "host.example.com", ""},
      {"keyword_label", "node", "proxy.example.uk", "GB"},
      {"ipv4_gives_nothing", "node", "203.0.113.9", ""},
      {"empty", "", "", ""},
  };
  for (const auto& row : rows) {
    // The check below sits on one source line for every row, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(row.what);
    // Two names hold Chinese text, so they must be read as UTF-8; fromLatin1 would make one
    // character of each byte and those keywords could not match.
    EXPECT_EQ(NodeCountryResolver::inferCountry(QString::fromUtf8(row.name), QString::fromUtf8(row.server)),
              QString::fromLatin1(row.code));
  }
}

TEST(IsPrivateAddress, CoversLoopbackLocalAndReservedRanges) {
  const struct {
    const char* address;
    bool isPrivate;
  } rows[] = {
      {"192.168.1.10", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"172.20.0.1", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"0.1.2.3", true},
      {"169.254.3.4", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"feb0::1", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"203.0.113.9", false},
      {"fec0::1", false},
      {"2400:cb00::1", false},
      // IPv4 addresses written as IPv6 are judged as the IPv4 address.
      {"::ffff:192.168.1.10", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(NodeCountryResolver::isPrivateAddress(QHostAddress(QString::fromLatin1(row.address))),
              row.isPrivate);
  }
}

// Two geolocation services on one local server: "/a/<ip>" and "/b/<ip>".
// Each path's answer is scripted; an unscripted one never answers.
class FakeGeoServer : public QTcpServer {
 public:
  FakeGeoServer() {
    // Port 0 lets the system choose a free port, which base() reads back through serverPort().
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      // Several connections can be pending when the signal arrives, so the queue is emptied each
      // time.
      while (QTcpSocket* s = nextPendingConnection()) {
        // A request may arrive in pieces, so the bytes are gathered across readyRead signals. The
        // handler's capture keeps the buffer alive as long as the handler itself.
        auto buffer = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          buffer->append(s->readAll());
          // The blank line ends the headers, and these requests carry no body, so the request is
          // complete here.
          if (!buffer->contains("\r\n\r\n")) return;
          const QByteArray target = buffer->split(' ').value(1);
          buffer->clear();
          // Recorded before an answer is looked for, so a request that stalls is counted too.
          requests << target;
          const QByteArray path = target.split('?').first();
          const auto answer = answers.constFind(path.split('/').value(1));
          if (answer == answers.constEnd()) return;  // stalls
          s->write("HTTP/1.1 " + answer->first +
                   "\r\nContent-Length: " + QByteArray::number(answer->second.size()) +
                   "\r\nConnection: close\r\n\r\n" + answer->second);
          // The socket closes only after the bytes written above have been sent, so even the
          // two-megabyte answer is not cut short by this call.
          s->disconnectFromHost();
        });
      }
    });
  }
  QString base(const char* service) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(serverPort()).arg(QLatin1String(service));
  }
  QHash<QByteArray, std::pair<QByteArray, QByteArray>> answers;  // service -> status, body
  // Whole targets with their query, in order of arrival across both services.
  QList<QByteArray> requests;
};

// Each resolver's options point back into this fixture. The tests keep their resolvers as locals,
// so these are gone before the clock, the server and the DNS answer are destroyed.
class CountryResolverTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeCountryResolver> resolver(bool configured = true) {
    NodeCountryResolver::Options options;
    options.services = [this, configured] {
      return configured ? NodeGeolocationServices{m_geo.base("a"), m_geo.base("b")}
                        : NodeGeolocationServices{};
    };
    // The captured this lives in the lambda object and not in the coroutine, so the options
    // holding the lambda must outlive a question that is still waiting. The host is taken by
    // value, which gives the coroutine its own copy.
    options.lookupHost = [this](QString host) -> QCoro::Task<QList<QHostAddress>> {
      // Noted before the wait, so a question that never gets an answer still shows up.
      m_dnsQuestions << host;
      co_await m_dnsAnswer;
      co_return m_dnsAnswer.get();
    };
    options.clock = &m_clock;
    return std::make_unique<NodeCountryResolver>(options);
  }
  // Runs one lookup to its end. A lookup that does not settle returns "(pending)", which cannot be
  // mistaken for the empty string that means no country.
  QString resolveNow(NodeCountryResolver& r, const QString& server) {
    auto run = SharedResult<QString>::run(r.resolve(QStringLiteral("node"), server));
    EXPECT_TRUE(test::settle(run));
    return run.isDone() ? run.get() : QStringLiteral("(pending)");
  }

  FakeClock m_clock;
  FakeGeoServer m_geo;
  QStringList m_dnsQuestions;
  SharedResult<QList<QHostAddress>> m_dnsAnswer;
};

// A JSON object from the first service settles the matter even without a usable code: " us " is
// trimmed and raised to US, while "USA" gives an empty result and the second service is not asked.
// HTML, an array, an error status or a body of two million bytes counts as a failure and hands the
// question over. From the second service, "success":false voids the code beside it.
TEST_F(CountryResolverTest, ReadsTheFirstServiceAndFallsBackOnlyWhenItFails) {
  const struct {
    const char* what;
    QByteArray first;  // status and body, or empty for none
    QByteArray firstBody;
    QByteArray secondBody;
    const char* code;
    bool secondAsked;
  } rows[] = {
      {"first_answers", "200 OK", R"({"country":" us "})", R"({"country_code":"DE"})", "US", false},
      {"object_without_country", "200 OK", R"({"city":"x"})", R"({"country_code":"DE"})", "", false},
      {"not_a_code", "200 OK", R"({"country":"USA"})", R"({"country_code":"DE"})", "", false},
      {"html", "200 OK", "<html>US</html>", R"({"success":true,"country_code":"de"})", "DE", true},
      {"array", "200 OK", R"(["US"])", R"({"country_code":"DE"})", "DE", true},
      {"error_status", "500 Oops", R"({"country":"US"})", R"({"country_code":"DE"})", "DE", true},
      {"huge", "200 OK", R"({"country":"US","pad":")" + QByteArray(2'000'000, 'x') + "\"}",
       R"({"country_code":"DE"})", "DE", true},
      {"second_says_no", "200 OK", "nope", R"({"success":false,"country_code":"DE"})", "", true},
      {"second_without_code", "200 OK", "nope", R"({"success":true})", "", true},
      {"second_html", "200 OK", "nope", "<html>", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    m_geo.requests.clear();
    m_geo.answers = {{"a", {row.first, row.firstBody}}, {"b", {"200 OK", row.secondBody}}};
    // A fresh resolver for each row, because codes are cached: the US of the first row would
    // otherwise answer for the same address in the later ones.
    auto r = resolver();
    EXPECT_EQ(resolveNow(*r, QStringLiteral("203.0.113.9")), QString::fromLatin1(row.code));
    QList<QByteArray> expected{"/a/203.0.113.9"};
    // The first service gets the bare address, the second also a query naming the two fields that
    // are read.
    if (row.secondAsked) expected << "/b/203.0.113.9?fields=success,country_code";
    EXPECT_EQ(m_geo.requests, expected);
  }
  // The server was an address throughout, so there was no name to look up.
  EXPECT_TRUE(m_dnsQuestions.isEmpty());
}

TEST_F(CountryResolverTest, AFirstServiceThatTimesOutHandsOverAfterFourSeconds) {
  m_geo.answers = {{"b", {"200 OK", R"({"success":true,"country_code":"JP"})"}}};  // "a" stalls
  auto r = resolver();
  auto run =
      SharedResult<QString>::run(r->resolve(QStringLiteral("node"), QStringLiteral("2001:4860::8888")));
  // Once the request has arrived the lookup is known to be in flight. Moving the clock earlier
  // could spend the time before the timeout has begun to count.
  ASSERT_TRUE(test::waitUntil([&] { return m_geo.requests.size() == 1; }));
  m_clock.advance(3999ms);
  // Gives a fallback that came too early the chance to reach the server; without this the count of
  // one would prove little.
  test::drainEvents();
  EXPECT_EQ(m_geo.requests.size(), 1);
  m_clock.advance(1ms);
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(run.get(), QStringLiteral("JP"));
  // The IPv6 address goes into the path with plain colons, neither bracketed nor percent-encoded.
  EXPECT_EQ(m_geo.requests.last(), "/b/2001:4860::8888?fields=success,country_code");
}

TEST_F(CountryResolverTest, PrivateOrUnconfiguredAsksNobody) {
  m_geo.answers = {{"a", {"200 OK", R"({"country":"US"})"}}};
  auto r = resolver();
  // The list also holds a bracketed IPv6 loopback address and a server of nothing but spaces,
  // which must end the same way as the private addresses.
  for (const char* server : {"192.168.1.10", "100.64.0.1", "172.20.0.1", "[::1]", "  "}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(resolveNow(*r, QString::fromLatin1(server)), QString());
  }
  auto unconfigured = resolver(false);
  // A public name, so only the missing services can explain the empty result; the name must not
  // reach DNS either.
  EXPECT_EQ(resolveNow(*unconfigured, QStringLiteral("node.example.com")), QString());
  EXPECT_TRUE(m_geo.requests.isEmpty());
  EXPECT_TRUE(m_dnsQuestions.isEmpty());
  EXPECT_EQ(resolveNow(*r, QStringLiteral("172.32.0.1")), QStringLiteral("US"));
}

// Short and octal forms are neither addresses (the toolkit's parser would read
// "1.1" as the public 1.0.0.1) nor names a resolver answers for.
TEST_F(CountryResolverTest, LooseNumericServersAreNeitherLookedUpNorAsked) {
  m_geo.answers = {{"a", {"200 OK", R"({"country":"US"})"}}};
  // DNS stands ready with a public address, so a loose form wrongly taken for a name would come
  // back as US instead of passing unnoticed.
  m_dnsAnswer.complete({QHostAddress(QStringLiteral("198.51.100.4"))});
  auto r = resolver();
  for (const char* server : {"1.1", "010.0.0.1", "8.8.8.010", "1.2.3.4.5", "0x8.0.0.1"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(resolveNow(*r, QString::fromLatin1(server)), QString());
  }
  EXPECT_TRUE(m_geo.requests.isEmpty()) << m_geo.requests.join(' ').toStdString();
  EXPECT_TRUE(m_dnsQuestions.isEmpty()) << m_dnsQuestions.join(' ').toStdString();
  // A name with a numeric label inside is still a name.
  EXPECT_EQ(resolveNow(*r, QStringLiteral("1.2.node.example")), QStringLiteral("US"));
  EXPECT_EQ(m_dnsQuestions, QStringList({"1.2.node.example"}));
}

TEST_F(CountryResolverTest, NamesResolveToTheirFirstPublicAddressWithinFourSeconds) {
  m_geo.answers = {{"a", {"200 OK", R"({"country":"FR"})"}}};
  auto r = resolver();
  // The private address in front must be skipped, and of the two public ones the earlier is asked
  // about.
  m_dnsAnswer.complete({QHostAddress(QStringLiteral("10.0.0.1")),
                        QHostAddress(QStringLiteral("198.51.100.4")),
                        QHostAddress(QStringLiteral("203.0.113.9"))});
  // The trailing space is dropped before the DNS question, but the capitals are kept.
  EXPECT_EQ(resolveNow(*r, QStringLiteral("Node.Example.com ")), QStringLiteral("FR"));
  EXPECT_EQ(m_dnsQuestions, QStringList({"Node.Example.com"}));
  EXPECT_EQ(m_geo.requests, QList<QByteArray>({"/a/198.51.100.4"}));

  m_dnsAnswer = SharedResult<QList<QHostAddress>>();  // the next question is never answered
  auto run = SharedResult<QString>::run(r->resolve(QStringLiteral("x"), QStringLiteral("slow.example.com")));
  // The service is never reached here, so this shows that the wait for DNS has a four-second limit
  // of its own.
  m_clock.advance(4000ms);
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(run.get(), QString());
}

TEST_F(CountryResolverTest, ConcurrentCallsShareOneLookupAndOnlyCodesAreCached) {
  m_geo.answers = {{"a", {"200 OK", R"({"country":"BR"})"}}};
  auto r = resolver();
  std::vector<SharedResult<QString>> runs;
  for (int i = 0; i < 10; ++i) {
    // All ten calls start before this test lets the event loop run, so they overlap and must share
    // one request.
    runs.push_back(
        SharedResult<QString>::run(r->resolve(QStringLiteral("n"), QStringLiteral(" 203.0.113.9"))));
  }
  for (auto& run : runs) {
    ASSERT_TRUE(test::settle(run));
    EXPECT_EQ(run.get(), QStringLiteral("BR"));
  }
  // Written without the leading space used above, yet still answered from the cache, so the
  // request count stays at one.
  EXPECT_EQ(resolveNow(*r, QStringLiteral("203.0.113.9")), QStringLiteral("BR"));
  EXPECT_EQ(m_geo.requests.size(), 1);

  // An object without a country gives an empty result without asking "b", so each of the next two
  // calls adds exactly one request: 1 + 1 + 1 = 3.
  m_geo.answers = {{"a", {"200 OK", R"({})"}}};
  EXPECT_EQ(resolveNow(*r, QStringLiteral("203.0.113.10")), QString());
  EXPECT_EQ(resolveNow(*r, QStringLiteral("203.0.113.10")), QString());
  EXPECT_EQ(m_geo.requests.size(), 3);  // an empty result is asked again
}

TEST_F(CountryResolverTest, DisposingEndsALookupInFlight) {
  auto r = resolver();  // "a" and "b" both stall
  auto run = SharedResult<QString>::run(r->resolve(QStringLiteral("n"), QStringLiteral("203.0.113.9")));
  ASSERT_TRUE(test::waitUntil([&] { return m_geo.requests.size() == 1; }));
  r->dispose();
  // The clock is never advanced in this test, so no timeout can end the lookup; dispose() has to.
  ASSERT_TRUE(test::settle(run, 1000));
  EXPECT_EQ(run.get(), QString());
  // The second service must not be tried once the resolver is disposed.
  EXPECT_EQ(m_geo.requests.size(), 1);
}

// Sets only the fields these rows are about and leaves the rest at their defaults, so comparing
// whole nodes also catches a change to any field that should be left alone.
Node metaNode(std::int64_t id, const char* server, NodeIpType type, std::optional<int> risk,
              const char* source = "") {
  Node n;
  n.id = id;
  n.server = QString::fromLatin1(server);
  n.ipType = type;
  n.riskScore = risk;
  n.ipInfoSource = QString::fromLatin1(source);
  return n;
}

// Type and score are copied only when the nodes of an address that carry them agree. The source
// takes no part in that: ping0 and ippure with the same idc and 20 still agree, and the later
// one's source is handed on. A node that already has a differing type or score is left as it is,
// and one that has its own score keeps its own source, as "mine" shows.
TEST(FillMissingNodeIPMetadata, CopiesAgreedMetadataBetweenNodesOfOneAddress) {
  using T = NodeIpType;
  const auto u = T::unknown;
  const struct {
    const char* what;
    QList<Node> in;
    QList<Node> out;
  } rows[] = {
      {"fills_a_bare_node",
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, " 1.2.3.4", u, {})},
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, " 1.2.3.4", T::idc, 20, "ping0")}},
      {"disagreement_fills_nobody",
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", u, {}),
        metaNode(3, "1.2.3.4", T::home, 20)},
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", u, {}),
        metaNode(3, "1.2.3.4", T::home, 20)}},
      // The toolkit's parser alone reads these as 10.0.0.1 and 8.0.0.1.
      {"short_and_octal_forms_are_no_addresses",
       {metaNode(1, "10.0.0.1", T::idc, 20), metaNode(2, "10.1", u, {}), metaNode(3, "8.0.0.1", T::home, 9),
        metaNode(4, "010.0.0.1", u, {})},
       {metaNode(1, "10.0.0.1", T::idc, 20), metaNode(2, "10.1", u, {}), metaNode(3, "8.0.0.1", T::home, 9),
        metaNode(4, "010.0.0.1", u, {})}},
      {"host_names_never_take_metadata",
       {metaNode(1, "a.example", T::idc, 20), metaNode(2, "a.example", u, {})},
       {metaNode(1, "a.example", T::idc, 20), metaNode(2, "a.example", u, {})}},
      {"own_score_only_gets_the_type",
       {metaNode(1, "::1", T::home, 5, "ippure"), metaNode(2, "::1", u, 5, "mine")},
       {metaNode(1, "::1", T::home, 5, "ippure"), metaNode(2, "::1", T::home, 5, "mine")}},
      {"different_score_stays",
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", u, 30)},
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", u, 30)}},
      {"different_type_stays",
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", T::home, {})},
       {metaNode(1, "1.2.3.4", T::idc, 20), metaNode(2, "1.2.3.4", T::home, {})}},
      {"same_type_gets_the_score",
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, "1.2.3.4", T::idc, {})},
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, "1.2.3.4", T::idc, 20, "ping0")}},
      {"later_agreeing_node_is_the_source",
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, "1.2.3.4", u, {}),
        metaNode(3, "1.2.3.4", T::idc, 20, "ippure")},
       {metaNode(1, "1.2.3.4", T::idc, 20, "ping0"), metaNode(2, "1.2.3.4", T::idc, 20, "ippure"),
        metaNode(3, "1.2.3.4", T::idc, 20, "ippure")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QList<Node> out = fillMissingNodeIPMetadata(row.in);
    EXPECT_EQ(out, row.out);
    // Sharing is stronger than equality: a rebuilt list with the same nodes would pass the check
    // above and fail here.
    EXPECT_EQ(out.isSharedWith(row.in), row.in == row.out);  // the very same list when nothing changed
  }
}

// The shipped public services until a key is stored; stored empty, the
// lookup is turned off rather than brought back to the shipped service.
TEST(NodeGeolocationSettings, ShippedByDefaultTrimmedWhenSetAndOffWhenEmptied) {
  BoxStore store;
  test::useBoxFolder(store);
  NodeGeolocationSettings settings(test::openBox(store, QStringLiteral("settings")));
  EXPECT_EQ(settings.services().primaryBaseUrl, QStringLiteral("https://ipinfo.io"));
  EXPECT_EQ(settings.services().fallbackBaseUrl, QStringLiteral("https://ipwho.is"));
  // The setters finish asynchronously, so each is awaited before the value is read back.
  test::awaitResult(settings.setPrimaryBaseUrl(QStringLiteral(" https://geo.example/json ")));
  test::awaitResult(settings.setFallbackBaseUrl(QStringLiteral("https://fallback.example")));
  EXPECT_EQ(settings.primaryBaseUrl(), QStringLiteral("https://geo.example/json"));
  EXPECT_EQ(settings.services().fallbackBaseUrl, QStringLiteral("https://fallback.example"));
  // Two spaces trim to an empty string, and that must be returned as stored, not replaced by the
  // default.
  test::awaitResult(settings.setPrimaryBaseUrl(QStringLiteral("  ")));
  EXPECT_FALSE(settings.primaryBaseUrl().size());
  test::awaitResult(store.closeAll());
}

}  // namespace
}  // namespace zelk
