/*
 * Pins how a node record is read from JSON, written back and judged. Reading is checked from three
 * sides: a complete record must come back as the same text, odd values must fall back to defaults,
 * and members of the wrong type must throw. The other tests build a Node in memory or call the
 * free key, label, flag, country and probe URL functions directly. The tests share only the
 * constant kStored, so they can run in any order.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/base/iso_time.h"
#include "core/text/format_error.h"
#include "features/nodes/models/node.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The round trip compares whole strings, so member order, spacing and the three decimals in the
// dates all count. ordered_json keeps members in insertion order, and dump() without arguments
// writes no spaces. The measured latency, 120, stands here twice, as connection_latency and as
// latency.
const char* kStored =
    R"({"id":7,"name":"东京 01","country":"JP","protocol":"vless-reality","ip_type":"home","risk_score":12,)"
    R"("ip_source":"ippure","server":"203.0.113.5","port":443,"monthly_limit":1000,"monthly_used":10,)"
    R"("expires_at":"2027-01-01T00:00:00.000Z","link":"vless://u@203.0.113.5:443?security=reality#x",)"
    R"("ping_latency":35,"connection_latency":120,"connection_tested_at":"2026-12-14T08:00:00.250Z",)"
    R"("connection_test_url":"https://example.test/generate_204","latency":120,"status":"active"})";

// The text comparison catches a member that is lost, renamed or moved on writing; the object
// comparison at the end catches a field that does not survive a second pass.
TEST(Node, WritingWhatWasReadGivesTheSameText) {
  const Node node = Node::fromJson(json::parse(kStored));
  EXPECT_EQ(node.toJson().dump(), kStored);
  EXPECT_EQ(node.protocol, NodeProtocol::vlessReality);
  EXPECT_EQ(node.riskScore, 12);
  EXPECT_EQ(Node::fromJson(node.toJson()), node);
}

TEST(Node, FreshNodeWritesNullsAndLatencyTwice) {
  Node node;
  // 10:00 at +02:00 is 08:00 UTC, so the expected text below shows that writing converts to UTC
  // and adds milliseconds.
  node.connectionTestedAt = *parseIsoTime(QStringLiteral("2026-12-14T10:00:00+02:00"));
  const json out = node.toJson();
  // operator[] on a const json needs the key to exist, so these checks rely on unset values being
  // written as null, not left out.
  EXPECT_TRUE(out["risk_score"].is_null());
  EXPECT_TRUE(out["expires_at"].is_null());
  EXPECT_EQ(out["connection_tested_at"], "2026-12-14T08:00:00.000Z");
  // -1 stands for "not measured"; 0 has its own meaning, see DisplayedStatusFollowsLatency.
  EXPECT_EQ(out["latency"], -1);
  EXPECT_EQ(out["connection_latency"], -1);
}

// Each row holds a record and the fields expected from it. Fields the record does not mention must
// keep the defaults: -1 for both latencies, 0 for the port, no risk score, an empty source and an
// unknown status.
TEST(Node, ReadingFallsBackForOddValues) {
  const struct {
    const char* what;
    const char* record;
    // Read from connection_latency, cut to a whole number (80.2 gives 80); a record with only the
    // older latency member supplies it from there.
    int latency;
    int ping;
    int port;
    // Only integers from 0 to 100 count: 100 is kept, while 101 and -1 are dropped, not clamped.
    // 50.0 is dropped too because it is a JSON real, although port and the latencies accept reals.
    std::optional<int> risk;
    // Matching is exact: "ping0" is kept, "PING0" leaves the source empty.
    const char* source;
    NodeStatus status;
  } rows[] = {
      {"old_latency_member", R"({"latency":120})", 120, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"no_latency_at_all", R"({})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"risk_100_taken", R"({"risk_score":100})", -1, -1, 0, 100, "", NodeStatus::unknown},
      {"risk_101_dropped", R"({"risk_score":101})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"risk_negative_dropped", R"({"risk_score":-1})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"risk_real_dropped", R"({"risk_score":50.0})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"source_in_capitals", R"({"ip_source":"PING0"})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"source_ping0", R"({"ip_source":"ping0"})", -1, -1, 0, std::nullopt, "ping0", NodeStatus::unknown},
      {"status_in_capitals", R"({"status":"ACTIVE"})", -1, -1, 0, std::nullopt, "", NodeStatus::unknown},
      {"status_disabled", R"({"status":"disabled"})", -1, -1, 0, std::nullopt, "", NodeStatus::disabled},
      {"numbers_truncated", R"({"port":443.9,"ping_latency":12.7,"connection_latency":80.2})", 80, 12, 443,
       std::nullopt, "", NodeStatus::unknown},
      {"nulls_as_absent", R"({"port":null,"name":null,"status":null,"ping_latency":null})", -1, -1, 0,
       std::nullopt, "", NodeStatus::unknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Node node = Node::fromJson(json::parse(row.record));
    EXPECT_EQ(node.latencyMs, row.latency);
    EXPECT_EQ(node.pingLatencyMs, row.ping);
    EXPECT_EQ(node.port, row.port);
    EXPECT_EQ(node.riskScore, row.risk);
    EXPECT_EQ(node.ipInfoSource, QString::fromUtf8(row.source));
    EXPECT_EQ(node.status, row.status);
  }
  // Dates are lenient even about type: unreadable text and a number both end as no date, where
  // most members would throw.
  EXPECT_FALSE(Node::fromJson(json::parse(R"({"expires_at":"soon"})")).expiresAt);
  EXPECT_FALSE(Node::fromJson(json::parse(R"({"connection_tested_at":5})")).connectionTestedAt);
}

// The counterpart of the fallback table: null counts as absent, but a present value of another
// type is refused. The last record is an array, so the top level must be an object as well.
TEST(Node, ReadingRefusesMembersOfTheWrongType) {
  for (const char* record : {R"({"id":"7"})", R"({"name":5})", R"({"port":"443"})", R"({"link":[]})",
                             R"({"protocol":1})", R"({"ip_type":true})", R"({"ping_latency":"12"})",
                             R"({"status":1})", R"({"monthly_used":{}})", R"([1])"}) {
    EXPECT_THROW(Node::fromJson(json::parse(record)), FormatError) << record;
  }
}

// Besides the canonical keys, aliases such as "wg" and "hy2" are accepted. A vless key with an
// unfamiliar ending still reads as vlessVision, while "VMESS" shows that case matters.
TEST(NodeProtocol, FromKeyTable) {
  const struct {
    const char* text;
    NodeProtocol expected;
  } rows[] = {{"vless-vision", NodeProtocol::vlessVision},
              {"vless", NodeProtocol::vlessVision},
              {"vless-xyz", NodeProtocol::vlessVision},
              {"vless+REALITY-reality", NodeProtocol::vlessReality},
              {"vless-reality", NodeProtocol::vlessReality},
              {"socks", NodeProtocol::socks5},
              {"socks5", NodeProtocol::socks5},
              {"https", NodeProtocol::http},
              {"wg", NodeProtocol::wireGuard},
              {"hy2", NodeProtocol::hysteria2},
              {"ss", NodeProtocol::shadowsocks},
              {"anytls", NodeProtocol::anyTls},
              {"VMESS", NodeProtocol::unknown},
              {"unknown", NodeProtocol::unknown},
              {"", NodeProtocol::unknown}};
  for (const auto& row : rows)
    EXPECT_EQ(nodeProtocolFromKey(QStringView(QString::fromUtf8(row.text))), row.expected) << row.text;
  EXPECT_EQ(nodeProtocolFromKey(std::nullopt), NodeProtocol::unknown);
  // key() and nodeProtocolFromKey() must stay inverses: a protocol added to the list without a
  // matching key fails here.
  for (NodeProtocol p : kAllNodeProtocols) EXPECT_EQ(nodeProtocolFromKey(QStringView(key(p))), p);
  EXPECT_EQ(label(NodeProtocol::vlessReality), "VLESS-R");
}

// The long Chinese labels are accepted next to short keys, but only whole: "IDC" alone stays
// unknown.
TEST(NodeIpType, FromKeyTable) {
  EXPECT_EQ(nodeIpTypeFromKey(QStringView(u"家庭宽带IP")), NodeIpType::home);
  EXPECT_EQ(nodeIpTypeFromKey(QStringView(u"IDC机房IP")), NodeIpType::idc);
  EXPECT_EQ(nodeIpTypeFromKey(QStringView(u"IDC")), NodeIpType::unknown);
  EXPECT_EQ(nodeIpTypeFromKey(QStringView(u"iplc")), NodeIpType::iplc);
  EXPECT_EQ(nodeIpTypeFromKey(std::nullopt), NodeIpType::unknown);
}

// A latency of 0 means the test failed and turns an active node unreachable. A disabled node stays
// disabled even at 80 ms, and -1 leaves the stored status as it is.
TEST(Node, DisplayedStatusFollowsLatency) {
  Node node;
  node.status = NodeStatus::active;
  node.latencyMs = 0;
  EXPECT_EQ(node.displayStatus(), NodeStatus::unreachable);
  EXPECT_FALSE(node.isOnline());
  node.status = NodeStatus::disabled;
  node.latencyMs = 80;
  EXPECT_EQ(node.displayStatus(), NodeStatus::disabled);
  node.status = NodeStatus::unknown;
  EXPECT_TRUE(node.isOnline());
  node.latencyMs = -1;
  EXPECT_EQ(node.displayStatus(), NodeStatus::unknown);
}

// The first node passes; each later copy changes one condition, so a failure points at that
// condition. The age limit is exclusive: 23 hours is fresh, exactly 24 is not, and a time one
// second ahead is refused.
TEST(Node, FreshSuccessfulConnectionTest) {
  const WallTime now = *parseIsoTime(QStringLiteral("2026-12-14T12:00:00.000Z"));
  Node node;
  node.latencyMs = 90;
  node.connectionTestUrl = defaultNodeProbeUrl();
  node.connectionTestedAt = now - 23h;
  EXPECT_TRUE(node.hasFreshSuccessfulConnectionTest(now));
  Node old = node;
  old.connectionTestedAt = now - 24h;
  EXPECT_FALSE(old.hasFreshSuccessfulConnectionTest(now));
  Node future = node;
  future.connectionTestedAt = now + 1s;
  EXPECT_FALSE(future.hasFreshSuccessfulConnectionTest(now));
  // A result counts only for the URL it was measured against.
  EXPECT_FALSE(node.hasFreshSuccessfulConnectionTest(now, QStringLiteral("https://other.test/generate_204")));
  Node expired = node;
  expired.status = NodeStatus::expired;
  EXPECT_FALSE(expired.hasFreshSuccessfulConnectionTest(now));
  Node failed = node;
  failed.latencyMs = 0;
  EXPECT_FALSE(failed.hasFreshSuccessfulConnectionTest(now));
}

// copyWith does not parse the new link: server, port and protocol keep their old values although
// the link now names a trojan host on 8443. A caller who wants them changed must set them too.
TEST(Node, CopyWithKeepsEndpointAndClearsRiskOnlyWhenAsked) {
  Node node = Node::fromJson(json::parse(kStored));
  NodeChanges changes;
  changes.link = QStringLiteral("trojan://p@other.example.com:8443");
  changes.riskScore = 40;
  const Node edited = node.copyWith(changes);
  EXPECT_EQ(edited.server, node.server);
  EXPECT_EQ(edited.port, node.port);
  EXPECT_EQ(edited.protocol, node.protocol);
  EXPECT_EQ(edited.riskScore, 40);
  // The flag wins over the 40 still set in changes. It is needed because an unset riskScore means
  // "keep", as the empty change set below shows.
  changes.clearRiskScore = true;
  EXPECT_FALSE(node.copyWith(changes).riskScore);
  EXPECT_EQ(node.copyWith({}), node);
}

// Flags need exactly two letters in either case, anything else gives the globe. Country names also
// ignore surrounding spaces and accept UK for GB.
TEST(Node, FlagsAndCountryNames) {
  EXPECT_EQ(flagEmoji(QStringLiteral("jp")), QStringLiteral("🇯🇵"));
  EXPECT_EQ(flagEmoji(QString()), QStringLiteral("🌐"));
  EXPECT_EQ(flagEmoji(QStringLiteral("USA")), QStringLiteral("🌐"));
  EXPECT_EQ(flagEmoji(QStringLiteral("12")), QStringLiteral("🌐"));
  EXPECT_EQ(countryName(QStringLiteral(" hk ")), QStringLiteral("香港"));
  EXPECT_EQ(countryName(QStringLiteral("UK")), countryName(QStringLiteral("GB")));
  EXPECT_EQ(countryName(QStringLiteral("XK")), QStringLiteral("科索沃"));
  EXPECT_EQ(countryName(QStringLiteral("ZZ")), QStringLiteral("未知"));
}

// Only an exact match with the former default, or no stored value, is replaced. An empty string,
// an added slash or other casing counts as a chosen value and is kept.
TEST(NodeProbeUrl, MigratesOnlyTheFormerDefault) {
  EXPECT_EQ(migrateDefaultNodeProbeUrl(std::nullopt), defaultNodeProbeUrl());
  EXPECT_EQ(migrateDefaultNodeProbeUrl(formerDefaultNodeProbeUrl()), defaultNodeProbeUrl());
  EXPECT_EQ(migrateDefaultNodeProbeUrl(QString()), QString());
  EXPECT_EQ(migrateDefaultNodeProbeUrl(formerDefaultNodeProbeUrl() + QLatin1Char('/')),
            formerDefaultNodeProbeUrl() + QLatin1Char('/'));
  EXPECT_EQ(migrateDefaultNodeProbeUrl(formerDefaultNodeProbeUrl().toUpper()),
            formerDefaultNodeProbeUrl().toUpper());
  EXPECT_TRUE(defaultNodeProbeUrl().endsWith(QStringLiteral("/generate_204")));
  EXPECT_TRUE(defaultNodeProbeUrl().startsWith(QStringLiteral("https://")));
}

}  // namespace
}  // namespace zelk
