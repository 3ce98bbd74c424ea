#include <gtest/gtest.h>

#include "config_fixtures.h"
#include "features/connect/services/core_config/core_rules.h"

using namespace zelk;
using namespace zelk::test;

namespace {

constexpr qsizetype kFixedLines = 2 + 10 + 20;  // self-rules, local network, Telegram

QStringList build(const std::vector<Rule>& rules, const std::vector<ProcessRule>& processRules = {},
                  bool processRouting = false, QStringList* warnings = nullptr) {
  return CoreRules::build(policyOf(rules), processRules, processRouting, [warnings](const QString& m) {
    if (warnings) warnings->append(m);
  });
}

// The lines after the fixed blocks (no per-application lines).
QStringList policyLines(const std::vector<Rule>& rules) { return build(rules).mid(kFixedLines); }

QStringList telegramLines(const QStringList& lines) { return lines.mid(12, 20); }

ProcessRule appRule(const QString& value, process_rules::RuleAction action,
                    std::optional<QString> target = std::nullopt, bool enabled = true,
                    RuleMatchType type = RuleMatchType::processName) {
  return ProcessRule(QString(), type, value, action, std::move(target), std::nullopt, std::nullopt, enabled);
}

}  // namespace

TEST(CoreRules, FixedBlocksFrameThePolicy) {
  const QStringList lines = build({rule(RuleType::match, QString(), RuleAction::direct)});
  ASSERT_EQ(lines.size(), kFixedLines + 1);
  EXPECT_EQ(lines.mid(0, 3), QStringList({"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT",
                                          "GEOSITE,private,DIRECT"}));
  EXPECT_EQ(lines[11], "IP-CIDR6,fe80::/10,DIRECT,no-resolve");
  const QStringList telegram = telegramLines(lines);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(telegram[i].startsWith("DOMAIN-SUFFIX,")) << telegram[i].toStdString();
    EXPECT_TRUE(telegram[i].endsWith(",Proxy")) << telegram[i].toStdString();
  }
  EXPECT_EQ(telegram[6], "IP-CIDR,91.108.56.0/22,Proxy,no-resolve");
  EXPECT_EQ(telegram[14], "IP-CIDR,185.76.151.0/24,Proxy,no-resolve");
  EXPECT_EQ(telegram[15], "IP-CIDR6,2001:b28:f23d::/48,Proxy,no-resolve");
  EXPECT_EQ(telegram[19], "IP-CIDR6,2a0a:f280::/32,Proxy,no-resolve");
  EXPECT_EQ(lines.last(), "MATCH,DIRECT");
}

TEST(CoreRules, PolicyRuleKinds) {
  struct Row {
    const char* name;
    Rule rule;
    QStringList expected;
  };
  const Row rows[] = {
      {"geosite values",
       rule(RuleType::geosite, " cn, ,private ", RuleAction::direct),
       {"GEOSITE,cn,DIRECT", "GEOSITE,private,DIRECT"}},
      {"geoip category", rule(RuleType::geoip, "telegram", RuleAction::direct), {"GEOIP,telegram,DIRECT"}},
      {"geoip address gets /32",
       rule(RuleType::geoip, "1.2.3.4", RuleAction::block),
       {"IP-CIDR,1.2.3.4/32,REJECT"}},
      {"geoip IPv6 address gets /128",
       rule(RuleType::geoip, "::1", RuleAction::proxy),
       {"IP-CIDR6,::1/128,Proxy"}},
      {"geoip block keeps its prefix",
       rule(RuleType::geoip, "10.0.0.0/8", RuleAction::direct),
       {"IP-CIDR,10.0.0.0/8,DIRECT"}},
      {"geoip text with a slash stays a category",
       rule(RuleType::geoip, "cn/x", RuleAction::direct),
       {"GEOIP,cn/x,DIRECT"}},
      {"ip values",
       rule(RuleType::ip, "8.8.8.8,2001:db8::/32", RuleAction::proxy),
       {"IP-CIDR,8.8.8.8/32,Proxy", "IP-CIDR6,2001:db8::/32,Proxy"}},
      {"domain prefixes",
       rule(RuleType::domain, "domain:a.com,full:b.com,keyword:video,regexp:^c\\.com$", RuleAction::proxy),
       {"DOMAIN,a.com,Proxy", "DOMAIN,b.com,Proxy", "DOMAIN-KEYWORD,video,Proxy",
        "DOMAIN-REGEX,^c\\.com$,Proxy"}},
      {"domain suffix drops one leading *.",
       rule(RuleType::domain, "*.example,*.*.x.com,plain.org", RuleAction::direct),
       {"DOMAIN-SUFFIX,example,DIRECT", "DOMAIN-SUFFIX,*.x.com,DIRECT", "DOMAIN-SUFFIX,plain.org,DIRECT"}},
      {"prefixes are case-sensitive",
       rule(RuleType::domain, "Full:a.com", RuleAction::direct),
       {"DOMAIN-SUFFIX,Full:a.com,DIRECT"}},
      {"process name or path",
       rule(RuleType::process, "a.exe,C:\\b\\b.exe,/usr/bin/c", RuleAction::block),
       {"PROCESS-NAME,a.exe,REJECT", "PROCESS-PATH,C:\\b\\b.exe,REJECT", "PROCESS-PATH,/usr/bin/c,REJECT"}},
      {"no values, no line", rule(RuleType::domain, " , ", RuleAction::direct), {}},
      {"network alone",
       rule(RuleType::geosite, "cn", RuleAction::direct, RuleDnsMode::automatic, RuleNetwork::udp),
       {"AND,((GEOSITE,cn),(NETWORK,udp)),DIRECT"}},
      {"ports alone",
       rule(RuleType::ip, "1.1.1.1", RuleAction::proxy, RuleDnsMode::automatic, RuleNetwork::any,
            " 53, ,1000-2000"),
       {"AND,((IP-CIDR,1.1.1.1/32),(DST-PORT,53)),Proxy",
        "AND,((IP-CIDR,1.1.1.1/32),(DST-PORT,1000-2000)),Proxy"}},
      {"value by value, port by port",
       rule(RuleType::domain, "a.com,b.com", RuleAction::direct, RuleDnsMode::automatic, RuleNetwork::tcp,
            "80,443"),
       {"AND,((DOMAIN-SUFFIX,a.com),(NETWORK,tcp),(DST-PORT,80)),DIRECT",
        "AND,((DOMAIN-SUFFIX,a.com),(NETWORK,tcp),(DST-PORT,443)),DIRECT",
        "AND,((DOMAIN-SUFFIX,b.com),(NETWORK,tcp),(DST-PORT,80)),DIRECT",
        "AND,((DOMAIN-SUFFIX,b.com),(NETWORK,tcp),(DST-PORT,443)),DIRECT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList expected = row.expected;
    expected.append("MATCH,Proxy");  // no match rule: the catch-all is added
    EXPECT_EQ(policyLines({row.rule}), expected);
  }
}

TEST(CoreRules, MatchRulesStayInPlace) {
  EXPECT_EQ(policyLines({rule(RuleType::geosite, "cn", RuleAction::direct),
                         rule(RuleType::match, {}, RuleAction::block),
                         rule(RuleType::ip, "1.1.1.1/32", RuleAction::proxy),
                         rule(RuleType::match, {}, RuleAction::direct)}),
            QStringList({"GEOSITE,cn,DIRECT", "MATCH,REJECT", "IP-CIDR,1.1.1.1/32,Proxy", "MATCH,DIRECT"}));
  EXPECT_EQ(policyLines({}), QStringList({"MATCH,Proxy"}));
}

TEST(CoreRules, TelegramTarget) {
  struct Row {
    const char* name;
    std::vector<Rule> rules;
    const char* target;
  };
  const Row rows[] = {
      {"no deciding rule", {rule(RuleType::geosite, "cn", RuleAction::direct)}, "Proxy"},
      {"a geoip telegram rule", {rule(RuleType::geoip, "telegram", RuleAction::direct)}, "DIRECT"},
      {"telegram in any case, among other values",
       {rule(RuleType::geosite, "cn, TeleGram", RuleAction::block)},
       "REJECT"},
      {"gfw with another category", {rule(RuleType::geosite, "gfw,netflix", RuleAction::block)}, "REJECT"},
      {"geolocation-!cn", {rule(RuleType::geosite, "geolocation-!cn", RuleAction::direct)}, "DIRECT"},
      {"telegram wins over an earlier gfw rule",
       {rule(RuleType::geosite, "gfw", RuleAction::block),
        rule(RuleType::geoip, "telegram", RuleAction::direct)},
       "DIRECT"},
      {"gfw counts only in geosite rules", {rule(RuleType::geoip, "gfw", RuleAction::direct)}, "Proxy"},
      {"telegram counts only in geo rules",
       {rule(RuleType::domain, "telegram", RuleAction::direct)},
       "Proxy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QStringList telegram = telegramLines(build(row.rules));
    const QString target = QString::fromLatin1(row.target);
    for (int i = 0; i < 6; ++i)
      EXPECT_TRUE(telegram[i].endsWith(QLatin1Char(',') + target)) << telegram[i].toStdString();
    for (int i = 6; i < 20; ++i)
      EXPECT_TRUE(telegram[i].endsWith(QLatin1Char(',') + target + QStringLiteral(",no-resolve")));
  }
  // The deciding rule still writes its own line later.
  EXPECT_EQ(policyLines({rule(RuleType::geoip, "telegram", RuleAction::direct)}),
            QStringList({"GEOIP,telegram,DIRECT", "MATCH,Proxy"}));
}

TEST(CoreRules, PerApplicationLinesFollowTheSelfRules) {
  using A = process_rules::RuleAction;
  const std::vector<ProcessRule> apps = {
      appRule("chrome.exe", A::proxy),
      appRule("off.exe", A::direct, std::nullopt, false),
      appRule("  ", A::reject),
      appRule("a.exe", A::proxy, QStringLiteral("  ")),
      appRule(" C:\\P F\\b.exe", A::direct, std::nullopt, true, RuleMatchType::processPath),
      appRule("c.exe", A::proxy, QStringLiteral(" HK ")),
      appRule("d.exe", A::reject, QStringLiteral("ignored")),
  };
  const QStringList on = build({}, apps, true);
  EXPECT_EQ(on.mid(2, 6), QStringList({"PROCESS-NAME,chrome.exe,Proxy", "PROCESS-NAME,a.exe,Proxy",
                                       "PROCESS-PATH, C:\\P F\\b.exe,DIRECT", "PROCESS-NAME,c.exe,HK",
                                       "PROCESS-NAME,d.exe,REJECT", "GEOSITE,private,DIRECT"}));
  const QStringList off = build({}, apps, false);
  EXPECT_EQ(off[2], "GEOSITE,private,DIRECT");
  EXPECT_EQ(off.size(), kFixedLines + 1);
}

TEST(CoreRules, StoredRulesThatWouldBreakALineAreLeftOutWithAWarning) {
  using A = process_rules::RuleAction;
  QStringList warnings;
  const std::vector<ProcessRule> apps = {appRule("evil.exe,DIRECT", A::reject), appRule("ok.exe", A::reject),
                                         appRule("x\nMATCH", A::reject),
                                         appRule("y.exe", A::proxy, QStringLiteral("HK,DIRECT"))};
  const std::vector<Rule> rules = {
      rule(RuleType::domain, "a.com\nMATCH,DIRECT", RuleAction::block),
      rule(RuleType::ip, "1.1.1.1", RuleAction::block, RuleDnsMode::automatic, RuleNetwork::any, "53\r"),
      rule(RuleType::domain, "b.com", RuleAction::block)};
  const QStringList lines = build(rules, apps, true, &warnings);
  EXPECT_EQ(lines[2], "PROCESS-NAME,ok.exe,REJECT");
  EXPECT_EQ(lines[3], "GEOSITE,private,DIRECT");
  EXPECT_EQ(lines.mid(kFixedLines + 1), QStringList({"DOMAIN-SUFFIX,b.com,REJECT", "MATCH,Proxy"}));
  EXPECT_EQ(warnings.size(), 5);
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')));
  }
  // The live push uses the same lines.
  warnings.clear();
  EXPECT_EQ(CoreRules::processRuleLines(apps, [&](const QString& m) { warnings.append(m); }),
            QStringList({"PROCESS-NAME,ok.exe,REJECT"}));
  EXPECT_EQ(warnings.size(), 3);
}

// The listener's one way out is the origin's host and port; an origin that
// cannot be written as a condition leaves it the refusal alone.
TEST(CoreRules, DirectOnlyToTheOriginOfAListener) {
  const QString refuse = QStringLiteral("IN-NAME,map,REJECT");
  const struct {
    const char* origin;
    const char* allowed;  // null: no way out
  } rows[] = {
      {"https://Geo.Example", "AND,((IN-NAME,map),(DOMAIN,geo.example),(DST-PORT,443)),DIRECT"},
      {"https://geo.example:8443", "AND,((IN-NAME,map),(DOMAIN,geo.example),(DST-PORT,8443)),DIRECT"},
      {"http://127.0.0.1:8080",
       "AND,((IN-NAME,map),(IP-CIDR,127.0.0.1/32,no-resolve),(DST-PORT,8080)),DIRECT"},
      {"http://[::1]", "AND,((IN-NAME,map),(IP-CIDR6,::1/128,no-resolve),(DST-PORT,80)),DIRECT"},
      {"https://bücher.example", "AND,((IN-NAME,map),(DOMAIN,xn--bcher-kva.example),(DST-PORT,443)),DIRECT"},
      {"", nullptr},
      {"ftp://geo.example", nullptr},
      {"https://geo_x.example", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    const QStringList lines =
        CoreRules::directOnlyToLines(QStringLiteral("map"), QUrl(QString::fromUtf8(row.origin)));
    EXPECT_EQ(lines,
              row.allowed ? QStringList({QString::fromLatin1(row.allowed), refuse}) : QStringList({refuse}));
  }
}
