#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/text/format_error.h"
#include "features/policy/models/policy.h"
#include "features/policy/models/policy_check.h"

using namespace zelk;
using Json = nlohmann::ordered_json;

namespace {

bool isUuidV4(const QString& id) {
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  return pattern.match(id).hasMatch();
}

}  // namespace

TEST(RuleKeys, FromKeyTrimsLowerCasesAndFallsBack) {
  struct Row {
    const char* text;  // nullptr: no text
    RuleType type;
    RuleAction action;
    RuleDnsMode dns;
    RuleNetwork network;
  };
  const Row rows[] = {
      {nullptr, RuleType::match, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"", RuleType::match, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {" GeoSite ", RuleType::geosite, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"geoip", RuleType::geoip, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"DOMAIN-SUFFIX", RuleType::domain, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"domain-keyword", RuleType::domain, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"IP-CIDR6", RuleType::ip, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"process-path", RuleType::process, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {"geosite-cn", RuleType::match, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any},
      {" Direct ", RuleType::match, RuleAction::direct, RuleDnsMode::automatic, RuleNetwork::any},
      {"REJECT", RuleType::match, RuleAction::block, RuleDnsMode::automatic, RuleNetwork::any},
      {"block", RuleType::match, RuleAction::block, RuleDnsMode::automatic, RuleNetwork::any},
      {"CN", RuleType::match, RuleAction::proxy, RuleDnsMode::china, RuleNetwork::any},
      {"foreign", RuleType::match, RuleAction::proxy, RuleDnsMode::foreign, RuleNetwork::any},
      {"UDP", RuleType::match, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::udp},
      {"tcp", RuleType::match, RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::tcp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(none)");
    const QString text = QString::fromUtf8(row.text);
    const std::optional<QStringView> key = row.text ? std::optional<QStringView>(text) : std::nullopt;
    EXPECT_EQ(ruleTypeFromKey(key), row.type);
    EXPECT_EQ(ruleActionFromKey(key), row.action);
    EXPECT_EQ(ruleDnsModeFromKey(key), row.dns);
    EXPECT_EQ(ruleNetworkFromKey(key), row.network);
  }
  // Every stored key reads back as its own value.
  for (RuleType t : {RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip, RuleType::process,
                     RuleType::match})
    EXPECT_EQ(ruleTypeFromKey(key(t)), t);
  for (RuleDnsMode m : {RuleDnsMode::automatic, RuleDnsMode::china, RuleDnsMode::foreign})
    EXPECT_EQ(ruleDnsModeFromKey(key(m)), m);
  EXPECT_EQ(label(RuleType::geoip), QStringLiteral("GeoIP"));
}

TEST(RuleJson, ReadsBothFormsAndKeepsInvariants) {
  struct Row {
    const char* name;
    const char* json;
    RuleType type;
    const char* value;
    RuleAction action;
    RuleDnsMode dns;
  };
  const Row rows[] = {
      {"core DOMAIN prefixes every piece once", R"({"type":"DOMAIN","value":" a.com , ,full:b.com"})",
       RuleType::domain, "full:a.com,full:b.com", RuleAction::proxy, RuleDnsMode::automatic},
      {"core domain-keyword in any case", R"({"type":"domain-keyword","value":"goo"})", RuleType::domain,
       "keyword:goo", RuleAction::proxy, RuleDnsMode::automatic},
      {"core DOMAIN-SUFFIX keeps the value", R"({"type":"DOMAIN-SUFFIX","value":"x.com"})", RuleType::domain,
       "x.com", RuleAction::proxy, RuleDnsMode::automatic},
      {"rule_type wins and is not prefixed",
       R"({"rule_type":"domain","type":"DOMAIN","match_value":"a.com"})", RuleType::domain, "a.com",
       RuleAction::proxy, RuleDnsMode::automatic},
      {"match loses its value", R"({"rule_type":"MATCH","match_value":"x","action":"direct"})",
       RuleType::match, "", RuleAction::direct, RuleDnsMode::automatic},
      {"unknown type reads as match", R"({"rule_type":"geosite-cn","match_value":"cn"})", RuleType::match, "",
       RuleAction::proxy, RuleDnsMode::automatic},
      {"geoip drops its DNS mode", R"({"rule_type":"geoip","match_value":"cn","dns_mode":"cn"})",
       RuleType::geoip, "cn", RuleAction::proxy, RuleDnsMode::automatic},
      {"geosite keeps its DNS mode", R"({"rule_type":"geosite","match_value":"cn","dns_mode":"cn"})",
       RuleType::geosite, "cn", RuleAction::proxy, RuleDnsMode::china},
      {"match_value wins over value", R"({"rule_type":"ip","match_value":"1.2.3.4","value":"5.6.7.8"})",
       RuleType::ip, "1.2.3.4", RuleAction::proxy, RuleDnsMode::automatic},
      {"REJECT reads as block", R"({"rule_type":"ip","match_value":"1.1.1.1","action":"REJECT"})",
       RuleType::ip, "1.1.1.1", RuleAction::block, RuleDnsMode::automatic},
      {"spaced Direct reads as direct", R"({"rule_type":"ip","match_value":"1.1.1.1","action":" Direct "})",
       RuleType::ip, "1.1.1.1", RuleAction::direct, RuleDnsMode::automatic},
      {"nulls take defaults", R"({"rule_type":"process","match_value":null,"value":"a.exe","action":null})",
       RuleType::process, "a.exe", RuleAction::proxy, RuleDnsMode::automatic},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Rule rule = Rule::fromJson(Json::parse(row.json));
    EXPECT_EQ(rule.type, row.type);
    EXPECT_EQ(rule.value, QString::fromUtf8(row.value));
    EXPECT_EQ(rule.action, row.action);
    EXPECT_EQ(rule.dnsMode, row.dns);
  }
}

TEST(RuleJson, WritesItsKeysInOrderAndRoundTrips) {
  const Rule rule(RuleType::domain, QStringLiteral("keyword:video"), RuleAction::direct,
                  QStringLiteral("r-1"), RuleDnsMode::foreign, RuleNetwork::udp,
                  QStringLiteral("443,1000-2000"));
  EXPECT_EQ(
      rule.toJson().dump(),
      R"({"id":"r-1","rule_type":"domain","match_value":"keyword:video","action":"direct","dns_mode":"foreign",)"
      R"("network":"udp","port":"443,1000-2000"})");
  EXPECT_EQ(rule.toJson(3).dump().substr(rule.toJson().dump().size() - 1), R"(,"sort_order":3})");
  EXPECT_EQ(Rule::fromJson(rule.toJson(3)).toJson(), rule.toJson());
  // A DNS mode that only a constructor could give an ip rule is never written.
  const Rule ip(RuleType::ip, QStringLiteral("1.1.1.1"), RuleAction::proxy, QStringLiteral("r-2"),
                RuleDnsMode::china);
  EXPECT_EQ(ip.toJson()["dns_mode"], "");
}

TEST(RuleJson, IdsAreFreshUuidsWhenMissing) {
  const Json json = Json::parse(R"({"rule_type":"geosite","match_value":"cn"})");
  const Rule a = Rule::fromJson(json);
  const Rule b = Rule::fromJson(json);
  EXPECT_TRUE(isUuidV4(a.id)) << a.id.toStdString();
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(isUuidV4(Rule(RuleType::match, QString(), RuleAction::proxy).id));
}

TEST(PolicyJson, WrongMemberTypesFailTheRead) {
  const char* rows[] = {
      R"({"name":5})",
      R"({"id":"1001"})",
      R"({"rules":{}})",
      R"({"is_builtin":"yes"})",
      R"({"rules":[{"id":7,"rule_type":"geosite"}]})",
      R"({"rules":[{"rule_type":3}]})",
      R"({"rules":[{"rule_type":"ip","port":443}]})",
  };
  for (const char* json : rows) {
    SCOPED_TRACE(json);
    EXPECT_THROW(Policy::fromJson(Json::parse(json)), FormatError);
  }
}

TEST(PolicyJson, ReadsDefaultsAndRoundTrips) {
  const Policy empty =
      Policy::fromJson(Json::parse(R"({"rules":[1,"x",{"rule_type":"match"}],"id":1001.7})"));
  EXPECT_EQ(empty.id, 1001);
  EXPECT_EQ(empty.name, QStringLiteral("未命名策略"));
  EXPECT_EQ(empty.description, QString());
  EXPECT_EQ(empty.emoji, QStringLiteral("⚡"));
  EXPECT_FALSE(empty.isBuiltin);
  ASSERT_EQ(empty.ruleCount(), 1);  // elements that are not objects are skipped

  Policy policy;
  policy.name = QStringLiteral("P");
  policy.emoji = QStringLiteral("🌍");
  policy.rules = {Rule(RuleType::geosite, QStringLiteral("cn"), RuleAction::direct, QStringLiteral("a")),
                  Rule(RuleType::match, QString(), RuleAction::proxy, QStringLiteral("b"))};
  const Json json = policy.toJson();
  EXPECT_EQ(
      json.dump(),
      R"({"name":"P","description":"","emoji":"🌍","is_builtin":false,"rules":[)"
      R"({"id":"a","rule_type":"geosite","match_value":"cn","action":"direct","dns_mode":"","network":"","port":"","sort_order":0},)"
      R"({"id":"b","rule_type":"match","match_value":"","action":"proxy","dns_mode":"","network":"","port":"","sort_order":1}]})");
  EXPECT_FALSE(json.contains("id"));
  EXPECT_EQ(json["rules"][1]["sort_order"], 1);
  const Policy back = Policy::fromJson(json);
  EXPECT_FALSE(back.id.has_value());
  EXPECT_EQ(back.toJson(), json);
  EXPECT_EQ(policy.copyWith({.id = 1002}).toJson().begin().key(), "id");
}

TEST(RuleCopyWith, KeepsIdAndInvariants) {
  const Rule rule(RuleType::domain, QStringLiteral("a.com"), RuleAction::proxy, QStringLiteral("id-1"),
                  RuleDnsMode::foreign, RuleNetwork::tcp, QStringLiteral("443"));
  const Rule match = rule.copyWith({.type = RuleType::match, .value = QStringLiteral("ignored")});
  EXPECT_EQ(match.value, QString());
  EXPECT_EQ(match.id, QStringLiteral("id-1"));
  EXPECT_EQ(match.dnsMode, RuleDnsMode::automatic);
  const Rule ip = rule.copyWith({.type = RuleType::ip, .dnsMode = RuleDnsMode::china});
  EXPECT_EQ(ip.dnsMode, RuleDnsMode::automatic);
  EXPECT_EQ(ip.value, QStringLiteral("a.com"));
  const Rule same = rule.copyWith({.action = RuleAction::block, .port = QString()});
  EXPECT_EQ(same.type, RuleType::domain);
  EXPECT_EQ(same.dnsMode, RuleDnsMode::foreign);
  EXPECT_EQ(same.network, RuleNetwork::tcp);
  EXPECT_EQ(same.port, QString());
  EXPECT_EQ(same.action, RuleAction::block);
}

TEST(PolicyCopyWith, NeverChangesTheEmojiOrDropsTheId) {
  Policy policy;
  policy.id = 3;
  policy.emoji = QStringLiteral("🚀");
  const Policy copy = policy.copyWith({.name = QStringLiteral("N"), .isBuiltin = true});
  EXPECT_EQ(copy.emoji, QStringLiteral("🚀"));
  EXPECT_EQ(copy.id, 3);
  EXPECT_EQ(copy.name, QStringLiteral("N"));
  EXPECT_TRUE(copy.isBuiltin);
}

TEST(RuleValidation, RefusesValuesThatWouldBreakTheRuleLine) {
  struct Row {
    const char* name;
    QString value;
    QString port;
    bool refused;
  };
  const Row rows[] = {
      {"comma-separated values are the rule's own list", QStringLiteral("a.com, b.com"),
       QStringLiteral("80,443"), false},
      {"regular expression", QStringLiteral("regexp:^(www|m)\\.a\\.com$"), QString(), false},
      {"Chinese text", QStringLiteral("例子.中国"), QString(), false},
      {"line feed in the value", QStringLiteral("a.com\nMATCH"), QString(), true},
      {"carriage return in the value", QStringLiteral("a.com\r"), QString(), true},
      {"tab in the value", QStringLiteral("a.com\tb"), QString(), true},
      {"NUL in the value", QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"), QString(), true},
      {"C1 next line", QStringLiteral("a") + QChar(0x85), QString(), true},
      {"Unicode line separator", QStringLiteral("a") + QChar(0x2028), QString(), true},
      {"line feed in the port", QStringLiteral("a.com"), QStringLiteral("443\n"), true},
      {"wildcard and suffix forms", QStringLiteral("*.a.com,+.b.com,full:c.com,domain:d.com"), QString(),
       false},
      {"trailing dot", QStringLiteral("a.com."), QString(), true},
      {"trailing dot after a prefix", QStringLiteral("b.com,full:a.com."), QString(), true},
      {"empty label", QStringLiteral("a..com"), QString(), true},
      {"empty label after the wildcard", QStringLiteral("*..a.com"), QString(), true},
      {"keyword with dots is no domain", QStringLiteral("keyword:a..b"), QString(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Rule rule(RuleType::domain, row.value, RuleAction::proxy, QStringLiteral("r"),
                    RuleDnsMode::automatic, RuleNetwork::any, row.port);
    EXPECT_EQ(rule.validationError().has_value(), row.refused);
  }
}

TEST(PolicyValidation, AnImportedPolicyWithABrokenRuleIsRefused) {
  // Read as stored (an older file may hold it), but refused where it is imported.
  const Policy policy = Policy::fromJson(Json::parse(
      R"({"rules":[{"rule_type":"geosite","match_value":"cn"},{"rule_type":"domain","match_value":"a.com\nMATCH,DIRECT"}]})"));
  ASSERT_EQ(policy.ruleCount(), 2);
  EXPECT_TRUE(policy.validationError().has_value());
  EXPECT_FALSE(
      Policy::fromJson(Json::parse(R"({"rules":[{"rule_type":"geosite","match_value":"cn,private"}]})"))
          .validationError()
          .has_value());
}

// Values the core refuses when it reads the rule line, each of which would
// fail the whole document and with it the connection.
TEST(RuleValidation, RefusesWhatTheCoreWouldRefuse) {
  struct Row {
    const char* name;
    RuleType type;
    QString value;
    RuleNetwork network;
    QString port;
    bool refused;
  };
  const RuleNetwork any = RuleNetwork::any;
  const Row rows[] = {
      {"addresses and prefixes",
       RuleType::ip,
       QStringLiteral("8.8.8.8,1.1.1.0/24,2001:db8::/32,::1"),
       any,
       {},
       false},
      {"no address", RuleType::ip, QStringLiteral("not-an-ip"), any, {}, true},
      {"IPv4 prefix too long", RuleType::ip, QStringLiteral("10.0.0.0/33"), any, {}, true},
      {"IPv6 prefix too long", RuleType::ip, QStringLiteral("2001:db8::/129"), any, {}, true},
      {"prefix not a number", RuleType::ip, QStringLiteral("10.0.0.0/x"), any, {}, true},
      {"one bad value among good ones", RuleType::ip, QStringLiteral("8.8.8.8,300.1.1.1"), any, {}, true},
      {"country codes and an address",
       RuleType::geoip,
       QStringLiteral("cn,private,8.8.8.0/24"),
       any,
       {},
       false},
      {"address with a bad prefix under GeoIP", RuleType::geoip, QStringLiteral("8.8.8.0/40"), any, {}, true},
      {"markup as a country", RuleType::geoip, QStringLiteral("<b>cn</b>"), any, {}, true},
      {"categories",
       RuleType::geosite,
       QStringLiteral("geolocation-!cn,google@cn,category-ads-all"),
       any,
       {},
       false},
      {"space in a category", RuleType::geosite, QStringLiteral("google ads"), any, {}, true},
      {"ports and ranges", RuleType::domain, QStringLiteral("a.com"), any, QStringLiteral("80,443,8000-9000"),
       false},
      {"port out of range", RuleType::domain, QStringLiteral("a.com"), any, QStringLiteral("99999"), true},
      {"port not a number", RuleType::domain, QStringLiteral("a.com"), any, QStringLiteral("abc"), true},
      {"range backwards", RuleType::domain, QStringLiteral("a.com"), any, QStringLiteral("90-80"), true},
      {"valid regular expression",
       RuleType::domain,
       QStringLiteral("regexp:^(www|m)\\.a\\.com$"),
       RuleNetwork::tcp,
       {},
       false},
      {"invalid regular expression", RuleType::domain, QStringLiteral("regexp:a(b"), any, {}, true},
      {"parenthesis in a domain", RuleType::domain, QStringLiteral("a(b.com"), any, {}, true},
      {"parenthesis in a keyword with a network",
       RuleType::domain,
       QStringLiteral("keyword:a(b"),
       RuleNetwork::udp,
       {},
       true},
      {"parenthesis in a keyword without network or port",
       RuleType::domain,
       QStringLiteral("keyword:a(b"),
       any,
       {},
       false},
      {"paired parentheses in a keyword with a port", RuleType::domain, QStringLiteral("keyword:(ab)"), any,
       QStringLiteral("443"), false},
      {"process with a network", RuleType::process, QStringLiteral("a(b.exe"), RuleNetwork::tcp, {}, true},
      {"a default rule carries no value", RuleType::match, QString(), any, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Rule rule(row.type, row.value, RuleAction::proxy, QStringLiteral("r"), RuleDnsMode::automatic,
                    row.network, row.port);
    EXPECT_EQ(rule.validationError().has_value(), row.refused);
  }
}

TEST(PolicyValidation, NamesEveryRefusedRuleAndCapsTheRules) {
  Policy policy;
  policy.rules = {Rule(RuleType::geosite, QStringLiteral("cn"), RuleAction::direct),
                  Rule(RuleType::ip, QStringLiteral("not-an-ip"), RuleAction::proxy),
                  Rule(RuleType::match, QString(), RuleAction::proxy),
                  Rule(RuleType::domain, QStringLiteral("a.com"), RuleAction::proxy, std::nullopt,
                       RuleDnsMode::automatic, RuleNetwork::any, QStringLiteral("99999"))};
  const std::vector<RuleProblem> problems = policyRuleProblems(policy);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].position, 2);
  EXPECT_TRUE(problems[0].message.startsWith(QStringLiteral("Rule 2 (IP \"not-an-ip\"): ")))
      << problems[0].message.toStdString();
  EXPECT_EQ(problems[1].position, 4);
  EXPECT_TRUE(problems[1].message.contains(QStringLiteral("\"99999\""))) << problems[1].message.toStdString();
  try {
    checkPolicyForCore(policy);
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& error) {
    EXPECT_EQ(QString::fromUtf8(error.what()), problems[0].message);
  }

  Policy many;
  many.rules.assign(kMaxPolicyRules, Rule(RuleType::geosite, QStringLiteral("cn"), RuleAction::direct));
  EXPECT_NO_THROW(checkPolicyForCore(many));
  many.rules.push_back(Rule(RuleType::match, QString(), RuleAction::proxy));
  EXPECT_THROW(checkPolicyForCore(many), FormatError);
}
