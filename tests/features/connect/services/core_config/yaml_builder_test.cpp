/*
 * Checks the core configuration that YamlBuilder produces from a YamlBuildInputs, section by
 * section and key by key. Tests start from baseInputs(), change a few fields and compare the
 * result of document(), a Json that keeps its key order, with literal expectations. The failure
 * and text tests go through build() instead, and the encoder tests hand Json values straight to
 * encode(). The key and resolver lists at the top are shared by several tests, so a change to the
 * builder's key order or default resolvers has to be made there as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_fixtures.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/argument_error.h"
#include "core/text/format_error.h"

using namespace zelk;
using namespace zelk::test;
using Json = nlohmann::ordered_json;

namespace {

// Listed in the order the builder writes them, since the lists are compared as sequences and a
// moved key fails as surely as a missing one. "routing-mark" is left out because it is written
// only on request; the tests that set it add it themselves.
const QStringList kAllTopLevelKeys = {"mixed-port",
                                      "allow-lan",
                                      "bind-address",
                                      "listeners",
                                      "mode",
                                      "log-level",
                                      "ipv6",
                                      "tcp-concurrent",
                                      "unified-delay",
                                      "find-process-mode",
                                      "geodata-mode",
                                      "geodata-loader",
                                      "geosite-matcher",
                                      "geo-auto-update",
                                      "external-controller",
                                      "secret",
                                      "profile",
                                      "tun",
                                      "dns",
                                      "sniffer",
                                      "proxies",
                                      "proxy-groups",
                                      "rules"};

// Works on its own copy of the keys, so the shared list stays whole, and the remaining keys keep
// their order. An empty dropped list returns the keys unchanged.
QStringList without(QStringList keys, const QStringList& dropped) {
  for (const QString& key : dropped) keys.removeAll(key);
  return keys;
}

// The two resolver lists differ in the outbound named after "#": domestic queries leave directly,
// foreign ones through the Proxy group. They are compared as whole lists, so the order of the two
// entries counts too.
const QStringList kDomestic = {"https://dns.alidns.com/dns-query#DIRECT", "https://doh.pub/dns-query#DIRECT"};
const QStringList kForeign = {"https://1.1.1.1/dns-query#Proxy", "https://8.8.8.8/dns-query#Proxy"};

}  // namespace

TEST(YamlBuilder, TopLevelKeysInTheirOrder) {
  struct Row {
    const char* name;
    bool tun;
    std::optional<QString> secret;
    QStringList missing;
  };
  // An empty secret and an absent one are separate rows because the optional is engaged in the
  // first and not in the second; both must leave the key out. Only the key's presence is compared
  // here, not its value.
  const Row rows[] = {
      {"TUN and a secret", true, QStringLiteral("s3cret"), {}},
      {"no TUN", false, QStringLiteral("s3cret"), {"tun"}},
      {"an empty secret", true, QString(), {"secret"}},
      {"no secret", false, std::nullopt, {"tun", "secret"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh inputs for each row, so that a change made for one row cannot leak into the next.
    YamlBuildInputs in = baseInputs();
    in.tunEnabled = row.tun;
    in.controllerSecret = row.secret;
    const Json doc = YamlBuilder::document(in);
    // One comparison covers missing keys, extra keys and their order, because ordered_json returns
    // keys in the order they were inserted.
    EXPECT_EQ(keysOf(doc), without(kAllTopLevelKeys, row.missing));
    EXPECT_EQ(doc["external-controller"], "127.0.0.1:19090");
  }
}

TEST(YamlBuilder, RoutingMarkOnlyWhenGivenAfterTheTunSection) {
  YamlBuildInputs in = baseInputs();
  // A secret is needed here only so that the "secret" key is written and the full key list
  // applies.
  in.controllerSecret = QStringLiteral("s");
  in.routingMark = 0x5a4c;
  for (const bool tun : {true, false}) {
    SCOPED_TRACE(tun ? "TUN" : "kill switch only");
    in.tunEnabled = tun;
    const Json doc = YamlBuilder::document(in);
    QStringList expected = tun ? kAllTopLevelKeys : without(kAllTopLevelKeys, {"tun"});
    // Inserting at the index of "dns" puts the mark directly before that section: index 18 when
    // "tun" is in the list, index 17 when it is not. The position is looked up after "tun" has
    // been dropped, so one line serves both cases.
    expected.insert(expected.indexOf(QStringLiteral("dns")), QStringLiteral("routing-mark"));
    EXPECT_EQ(keysOf(doc), expected);
    // 0x5a4c is 5*4096 + 10*256 + 4*16 + 12 = 23116. Comparing with a number also rules out a
    // string such as "0x5a4c".
    EXPECT_EQ(doc["routing-mark"], 23116) << "a plain integer, as the core reads it";
  }
  // Without a mark the key must be absent altogether, not written as zero or null.
  in.routingMark.reset();
  EXPECT_FALSE(YamlBuilder::document(in).contains("routing-mark"));
}

TEST(YamlBuilder, ListenersEndWithTheTwoLoopbackListeners) {
  YamlBuildInputs in = baseInputs();
  const Json off = YamlBuilder::document(in)["listeners"];
  // The compact dump is compared as text, which pins the key order inside each listener and shows
  // that no further keys are present. Only the speed-test listener carries "proxy", which binds
  // its traffic to the Proxy group.
  EXPECT_EQ(off.dump(),
            R"([{"name":"zelk-map-source","type":"http","listen":"127.0.0.1","port":17891,)"
            R"("users":[{"username":"zelk","password":"map-source-password"}]},)"
            R"({"name":"zelk-speed-test","type":"http","listen":"127.0.0.1","port":17892,"proxy":"Proxy",)"
            R"("users":[{"username":"zelk","password":"map-source-password"}]}])");
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.1.5"));
  const Json doc = YamlBuilder::document(in);
  QStringList names;
  for (const auto& l : doc["listeners"]) names.append(QString::fromStdString(l["name"]));
  // The LAN listener goes in front, so the two loopback listeners keep their place at the end.
  EXPECT_EQ(names, QStringList({"zelk-lan-proxy", "zelk-map-source", "zelk-speed-test"}));
  EXPECT_EQ(doc["listeners"][0]["listen"], "192.168.1.5");
  EXPECT_EQ(doc["listeners"][0]["port"], 17890);
  // Serving the LAN is the job of the extra listener alone: the main port must stay on loopback
  // with "allow-lan" off even while that listener is on.
  EXPECT_EQ(doc["allow-lan"], false);
  EXPECT_EQ(doc["bind-address"], "127.0.0.1");
}

// The LAN listener's refusals open the rules, ahead of the self-rules and
// everything a user may add; without the listener there are none.
TEST(YamlBuilder, LanListenerRefusalsComeFirstAndOnlyWithTheListener) {
  YamlBuildInputs in = baseInputs();
  // The two valid addresses must come out as single-host ranges, /32 for IPv4 and /128 for IPv6.
  // The third entry cannot be parsed and must leave no trace in the rules.
  in.ownAddresses = {QStringLiteral("203.0.113.9"), QStringLiteral("2001:db8::9"),
                     QStringLiteral("not an address")};
  const QStringList off = strings(YamlBuilder::document(in)["rules"]);
  EXPECT_FALSE(off.join(QLatin1Char('\n')).contains(QStringLiteral("zelk-lan-proxy")));

  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.1.5"));
  const QStringList on = strings(YamlBuilder::document(in)["rules"]);
  // This line marks the start of the self-rules and is the landmark for cutting both rule lists
  // into comparable parts.
  const auto self = on.indexOf(QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT"));
  // indexOf gives -1 when the line is missing, and 0 would mean that nothing precedes the
  // self-rules. Either would make the slices below meaningless, so the test stops here.
  ASSERT_GT(self, 0);
  // Counts the lines ahead of the first refusal. If there is no refusal, the loop ends at
  // on.size(), which is beyond self, and the next assertion fails.
  qsizetype first = 0;
  while (first < on.size() && !on[first].contains(QStringLiteral("zelk-lan-proxy"))) ++first;
  ASSERT_LT(first, self);
  EXPECT_EQ(on.mid(0, first), off.mid(0, off.indexOf(QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT"))))
      << "the map-source listener's lines as before";
  for (const QString& line : on.mid(first, self - first)) {
    EXPECT_TRUE(line.startsWith(QStringLiteral("AND,((IN-NAME,zelk-lan-proxy),(")) &&
                line.endsWith(QStringLiteral(")),REJECT")))
        << line.toStdString();
  }
  const QStringList refusals = on.mid(first, self - first);
  // Every range by address, those a stock core's GEOSITE,private does not
  // hold among them (the TUN and fake-IP range, special, multicast).
  for (const char* expected :
       {"(DOMAIN-SUFFIX,localhost)", "(GEOSITE,private)", "(IP-CIDR,127.0.0.0/8)", "(IP-CIDR6,::1/128)",
        "(IP-CIDR,192.168.0.0/16)", "(IP-CIDR,172.16.0.0/12)", "(IP-CIDR,198.18.0.0/15)",
        "(IP-CIDR,192.0.0.0/24)", "(IP-CIDR,224.0.0.0/4)", "(IP-CIDR,240.0.0.0/4)", "(IP-CIDR6,ff00::/8)",
        "(IP-CIDR6,::ffff:0:0/96)", "(IP-CIDR,203.0.113.9/32)", "(IP-CIDR6,2001:db8::9/128)"}) {
    // The expected text includes both parentheses, so a condition with another prefix length or a
    // trailing option does not pass as a match.
    EXPECT_TRUE(refusals.join(QLatin1Char('\n')).contains(QLatin1String(expected))) << expected;
  }
  // A name is judged by the address it resolves to, which is what is dialled.
  EXPECT_FALSE(refusals.join(QLatin1Char('\n')).contains(QStringLiteral("no-resolve")));
  EXPECT_FALSE(refusals.join(QLatin1Char('\n')).contains(QStringLiteral("not an address")));
  EXPECT_EQ(on.mid(self), off.mid(off.indexOf(QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT"))))
      << "the rest as before";

  // DIRECT gets no resolvers of its own while the listener is on: a stock
  // core would look the name up again there, apart from what was judged.
  Json dnsOn = YamlBuilder::document(in)["dns"];
  // Default-constructed settings switch the listener off again, while all other inputs stay as
  // they were, so any difference between the two DNS sections comes from the listener.
  in.listenerSettings = ProxyListenerSettings();
  Json dnsOff = YamlBuilder::document(in)["dns"];
  EXPECT_FALSE(dnsOn.contains("direct-nameserver"));
  EXPECT_FALSE(dnsOn.contains("direct-nameserver-follow-policy"));
  EXPECT_TRUE(dnsOff.contains("direct-nameserver"));
  // With the two direct resolver keys taken out of the second section, both sections can be
  // compared as wholes instead of key by key.
  for (const char* key : {"direct-nameserver", "direct-nameserver-follow-policy"}) dnsOff.erase(key);
  EXPECT_EQ(dnsOn, dnsOff) << "the rest of the section as before";
}

// Each row breaks one or more inputs and names the single error that must surface. The rows with
// several faults fix the order of the checks: usable nodes first, then the speed-test port, the
// map-source port, the mixed port and finally the LAN address.
TEST(YamlBuilder, FailuresInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(YamlBuildInputs&)> change;
    const char* parameter;  // nullptr: a FormatError
    const char* message;    // FormatError text, or the rejected value
  };
  // One link is a single space and the other is empty; both have to count as blank, leaving no
  // node to connect through.
  const auto noNodes = [](YamlBuildInputs& in) {
    in.nodes[0].link = " ";
    in.nodes[1].link.clear();
  };
  const auto badLink = [](YamlBuildInputs& in) { in.nodes[1].link = QStringLiteral("nope://x"); };
  const auto lan = [](YamlBuildInputs& in) {
    in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("8.8.8.8"));
  };
  // The port rows use 0 and 65536, the values just outside 1 to 65535, and the ports already taken
  // in the base inputs: 17890 mixed, 17892 speed test, 19090 controller. The mixed port is
  // reported under the parameter name "port". Lambdas that call noNodes or lan capture them by
  // reference, which holds because the rows are used only within this test.
  const Row rows[] = {
      {"all links blank", noNodes, nullptr, "没有可用于连接的节点"},
      {"no nodes at all", [](YamlBuildInputs& in) { in.nodes.clear(); }, nullptr, "没有可用于连接的节点"},
      {"no usable node beats every port",
       [&](YamlBuildInputs& in) {
         noNodes(in);
         in.speedTestPort = 0;
         in.mixedPort = 0;
       },
       nullptr, "没有可用于连接的节点"},
      {"speed-test port 0", [](YamlBuildInputs& in) { in.speedTestPort = 0; }, "speedTestPort", "0"},
      {"speed-test port 65536", [](YamlBuildInputs& in) { in.speedTestPort = 65536; }, "speedTestPort",
       "65536"},
      {"speed-test port on the mixed port", [](YamlBuildInputs& in) { in.speedTestPort = in.mixedPort; },
       "speedTestPort", "17890"},
      {"speed-test port on the controller", [](YamlBuildInputs& in) { in.speedTestPort = in.controllerPort; },
       "speedTestPort", "19090"},
      {"map-source port 0", [](YamlBuildInputs& in) { in.sourceGeoPort = 0; }, "sourceGeoPort", "0"},
      {"map-source port 65536", [](YamlBuildInputs& in) { in.sourceGeoPort = 65536; }, "sourceGeoPort",
       "65536"},
      {"map-source port on the speed-test port",
       [](YamlBuildInputs& in) { in.sourceGeoPort = in.speedTestPort; }, "sourceGeoPort", "17892"},
      {"map-source port on the mixed port", [](YamlBuildInputs& in) { in.sourceGeoPort = in.mixedPort; },
       "sourceGeoPort", "17890"},
      {"map-source port on the controller", [](YamlBuildInputs& in) { in.sourceGeoPort = in.controllerPort; },
       "sourceGeoPort", "19090"},
      {"no map-source password", [](YamlBuildInputs& in) { in.sourceGeoPassword.clear(); },
       "sourceGeoPassword", ""},
      {"speed-test failure wins over map-source",
       [](YamlBuildInputs& in) {
         // Both extra ports are out of range, and the one checked first is reported.
         in.speedTestPort = 0;
         in.sourceGeoPort = 0;
       },
       "speedTestPort", "0"},
      {"mixed port 0", [](YamlBuildInputs& in) { in.mixedPort = 0; }, "port", "0"},
      {"mixed port 65536", [](YamlBuildInputs& in) { in.mixedPort = 65536; }, "port", "65536"},
      {"extra ports before the mixed port",
       [](YamlBuildInputs& in) {
         in.mixedPort = 0;
         // 70000 exceeds 65535 and is reported although the mixed port is 0 as well, so the
         // map-source port is checked before the mixed port.
         in.sourceGeoPort = 70000;
       },
       "sourceGeoPort", "70000"},
      {"a public LAN address", lan, "lanAddress", "8.8.8.8"},
      {"mixed port before the LAN address",
       [&](YamlBuildInputs& in) {
         lan(in);
         in.mixedPort = 65536;
       },
       "port", "65536"},
      {"ports before the LAN address",
       [&](YamlBuildInputs& in) {
         lan(in);
         // Port 1 is within range, so the speed-test check passes. The map-source port then
         // collides with it, and the error names sourceGeoPort with the value 1, ahead of the
         // public LAN address.
         in.speedTestPort = 1;
         in.sourceGeoPort = 1;
       },
       "sourceGeoPort", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    YamlBuildInputs in = baseInputs();
    row.change(in);
    try {
      YamlBuilder::build(in);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      // Reaching this handler with a null parameter means the row expected a FormatError. ASSERT
      // ends the whole test at that point, so the rows after it do not run.
      ASSERT_TRUE(row.parameter) << error.what();
      EXPECT_EQ(error.name(), QString::fromLatin1(row.parameter));
      EXPECT_EQ(error.value(), QString::fromLatin1(row.message));
    } catch (const FormatError& error) {
      ASSERT_FALSE(row.parameter) << error.what();
      // Read as UTF-8 because these messages are Chinese; the rejected values above are plain
      // digits or empty, for which Latin-1 is enough.
      EXPECT_EQ(error.message(), QString::fromUtf8(row.message));
    }
  }

  // A link the translation refuses fails the build with its own error, before the ports.
  YamlBuildInputs in = baseInputs();
  badLink(in);
  in.speedTestPort = 0;
  EXPECT_THROW(YamlBuilder::build(in), FormatError);
}

TEST(YamlBuilder, DnsFollowsWhatThePolicyProxies) {
  struct Row {
    const char* name;
    std::vector<Rule> rules;
    // A reference to one of the two resolver lists at the top of the file, which outlive every
    // row.
    const QStringList& nameserver;
    QStringList policyKeys;
  };
  // The full set of policy keys, used when the rules split traffic between direct and proxied.
  const QStringList allKeys = {"geosite:private", "geosite:cn", "geosite:geolocation-!cn,gfw", "+.viber.com"};
  // The keys left when the policy is global, meaning that everything except private destinations
  // is proxied. The two geosite keys for domestic and foreign names are then dropped.
  const QStringList globalKeys = {"geosite:private", "+.viber.com"};
  const Rule proxyMatch = rule(RuleType::match, {}, RuleAction::proxy);
  // The first match rule decides the main resolvers, and a policy without one counts as proxying.
  // A policy is global when the match is proxied and the direct rules before it cover nothing but
  // private geosite or geoip values. Values are split at commas and trimmed, so " private " and
  // "private,private" both qualify, while " , " holds no value and does not. Rules with a DNS mode
  // then add their own keys: "cn,netflix" reuses the existing "geosite:cn" and appends
  // "geosite:netflix".
  const Row rows[] = {
      {"no match rule proxies by default",
       {rule(RuleType::geosite, "cn", RuleAction::direct)},
       kForeign,
       allKeys},
      {"a direct match rule", {rule(RuleType::match, {}, RuleAction::direct)}, kDomestic, allKeys},
      {"the first match rule decides",
       {rule(RuleType::match, {}, RuleAction::direct), proxyMatch},
       kDomestic,
       allKeys},
      {"only private goes direct: global",
       {rule(RuleType::geosite, " private ", RuleAction::direct), proxyMatch},
       kForeign,
       globalKeys},
      {"private as geoip too",
       {rule(RuleType::geoip, "private,private", RuleAction::direct), proxyMatch},
       kForeign,
       globalKeys},
      {"blocked and proxied rules do not matter",
       {rule(RuleType::domain, "ads.com", RuleAction::block),
        rule(RuleType::geosite, "gfw", RuleAction::proxy), proxyMatch},
       kForeign,
       globalKeys},
      {"direct rules after the match rule do not matter",
       {proxyMatch, rule(RuleType::geosite, "cn", RuleAction::direct)},
       kForeign,
       globalKeys},
      {"geoip private then geosite cn is not global",
       {rule(RuleType::geoip, "private", RuleAction::direct),
        rule(RuleType::geosite, "cn", RuleAction::direct), proxyMatch},
       kForeign,
       allKeys},
      {"a direct domain rule is not global",
       {rule(RuleType::domain, "private", RuleAction::direct), proxyMatch},
       kForeign,
       allKeys},
      {"a direct geosite rule without values is not global",
       {rule(RuleType::geosite, " , ", RuleAction::direct), proxyMatch},
       kForeign,
       allKeys},
      {"geosite cn with the foreign mode moves in place",
       {rule(RuleType::geosite, "cn,netflix", RuleAction::proxy, RuleDnsMode::foreign),
        rule(RuleType::match, {}, RuleAction::direct)},
       kDomestic,
       allKeys + QStringList{"geosite:netflix"}},
      {"global ignores china-mode domains but keeps foreign ones",
       {rule(RuleType::geosite, "private", RuleAction::direct),
        rule(RuleType::domain, "cn.com", RuleAction::proxy, RuleDnsMode::china),
        rule(RuleType::domain, "full:x.com, keyword:y", RuleAction::proxy, RuleDnsMode::foreign), proxyMatch},
       kForeign,
       globalKeys + QStringList{"full:x.com", "keyword:y"}},
      {"modes of other rule types add nothing",
       {rule(RuleType::ip, "1.1.1.1", RuleAction::proxy, RuleDnsMode::foreign), proxyMatch},
       kForeign,
       globalKeys},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    YamlBuildInputs in = baseInputs();
    in.policy = policyOf(row.rules);
    const Json dns = YamlBuilder::document(in)["dns"];
    EXPECT_EQ(strings(dns["nameserver"]), row.nameserver);
    // The base inputs have no LAN listener, so this key is present, and it has to agree with the
    // main resolvers in every row.
    EXPECT_EQ(strings(dns["direct-nameserver"]), row.nameserver);
    // Domestic whatever the policy says: these resolvers look up the proxy nodes' own host names,
    // and a query sent through Proxy would need a node that has not been reached yet.
    EXPECT_EQ(strings(dns["proxy-server-nameserver"]), kDomestic);
    EXPECT_EQ(keysOf(dns["nameserver-policy"]), row.policyKeys);
    EXPECT_EQ(strings(dns["nameserver-policy"]["geosite:private"]), kDomestic);
  }

  // A later rule changes the resolvers of a key without moving it.
  YamlBuildInputs in = baseInputs();
  // The second and third rules name the same domain with opposite modes, so the later one, china,
  // must win for "a.com". There is no match rule, so traffic is proxied by default, and the direct
  // domain rules keep the policy from being global; that is why the geosite keys are present
  // below.
  in.policy = policyOf({rule(RuleType::geosite, "cn", RuleAction::proxy, RuleDnsMode::foreign),
                        rule(RuleType::domain, "a.com", RuleAction::direct, RuleDnsMode::foreign),
                        rule(RuleType::domain, "a.com", RuleAction::direct, RuleDnsMode::china)});
  const Json policy = YamlBuilder::document(in)["dns"]["nameserver-policy"];
  EXPECT_EQ(strings(policy["geosite:cn"]), kForeign);
  // Index 1, right after "geosite:private", is where the key stands without any rule; the override
  // has replaced its resolvers in place.
  EXPECT_EQ(keysOf(policy).indexOf("geosite:cn"), 1);
  EXPECT_EQ(strings(policy["a.com"]), kDomestic);
  EXPECT_EQ(strings(policy["geosite:geolocation-!cn,gfw"]), kForeign);
}

// The core ignores keys it does not know without a word, so a misspelt key would
// silently switch a feature off: every key we write must be one it reads.
TEST(YamlBuilder, EmitsOnlyKeysTheCoreAccepts) {
  // "routing-mark" is the core's global key for the mark on its own sockets.
  const QStringList topLevel = kAllTopLevelKeys + QStringList{QStringLiteral("routing-mark")};
  // The lists work in one direction only: a key outside them fails, while a listed key that is
  // never written goes unnoticed. A new key in the builder has to be added here after making sure
  // that the core reads it.
  const QStringList listener = {"name", "type", "listen", "port", "udp", "users", "proxy"};
  const QStringList group = {"name", "type",    "proxies",          "url",     "interval", "tolerance",
                             "lazy", "timeout", "max-failed-times", "strategy"};
  const QStringList tun = {"enable",       "stack",      "device",
                           "mtu",          "auto-route", "auto-detect-interface",
                           "strict-route", "dns-hijack"};
  const QStringList dns = {"enable",
                           "ipv6",
                           "enhanced-mode",
                           "fake-ip-range",
                           "fake-ip-filter-mode",
                           "fake-ip-filter",
                           "respect-rules",
                           "default-nameserver",
                           "proxy-server-nameserver",
                           "direct-nameserver",
                           "direct-nameserver-follow-policy",
                           "nameserver",
                           "nameserver-policy"};
  const QStringList sniffer = {"enable", "parse-pure-ip",   "force-dns-mapping", "override-destination",
                               "sniff",  "skip-dst-address"};
  const QStringList groupTypes = {"select", "url-test", "fallback", "load-balance"};
  const QStringList listenerTypes = {"mixed", "http"};
  const QStringList ruleKeywords = {
      "PROCESS-NAME",  "PROCESS-PATH",   "GEOSITE",      "GEOIP", "IP-CIDR", "IP-CIDR6", "DOMAIN",
      "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "AND",   "MATCH",   "IN-NAME"};

  // Optional features are switched on together, so that as many sections, listeners, groups and
  // rule forms as possible reach the key checks below.
  YamlBuildInputs in = baseInputs();
  in.routingMark = 0x5a4c;
  in.tunEnabled = true;
  in.controllerSecret = QStringLiteral("s");
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("10.1.2.3"));
  in.nodeGroups = {test::group(1, QStringLiteral("L"), {1}),
                   test::group(2, QStringLiteral("F"), {1}, NodeGroupStrategy::fallback),
                   test::group(3, QStringLiteral("LB"), {2}, NodeGroupStrategy::loadBalance)};
  in.selectedNodeGroup = in.nodeGroups[0];
  in.frontProxyNodeId = 2;
  in.processRoutingEnabled = true;
  in.processRules = {ProcessRule(QString(), RuleMatchType::processPath, QStringLiteral("/a/b"),
                                 process_rules::RuleAction::direct)};
  // The rules mix types and actions, and the first also carries a network and a port, so that the
  // keyword check meets different line shapes.
  in.policy = policyOf(
      {rule(RuleType::geosite, "cn", RuleAction::direct, RuleDnsMode::china, RuleNetwork::udp, "53"),
       rule(RuleType::geoip, "cn", RuleAction::direct), rule(RuleType::domain, "regexp:x", RuleAction::block),
       rule(RuleType::ip, "1.1.1.1", RuleAction::proxy), rule(RuleType::process, "a.exe", RuleAction::direct),
       rule(RuleType::match, {}, RuleAction::proxy)});
  const Json doc = YamlBuilder::document(in);

  // Uses EXPECT, so one run reports every unknown key together with the section it was found in.
  const auto holdKeys = [](const Json& object, const QStringList& accepted, const char* where) {
    for (const QString& key : keysOf(object))
      EXPECT_TRUE(accepted.contains(key)) << where << ": " << key.toStdString();
  };
  holdKeys(doc, topLevel, "top level");
  for (const auto& l : doc["listeners"]) {
    holdKeys(l, listener, "listener");
    EXPECT_TRUE(listenerTypes.contains(QString::fromStdString(l["type"])));
  }
  for (const auto& g : doc["proxy-groups"]) {
    holdKeys(g, group, "proxy group");
    EXPECT_TRUE(groupTypes.contains(QString::fromStdString(g["type"])));
  }
  holdKeys(doc["tun"], tun, "tun");
  holdKeys(doc["dns"], dns, "dns");
  holdKeys(doc["sniffer"], sniffer, "sniffer");
  // Compared exactly rather than against an accepted set, so here a missing key fails as well.
  EXPECT_EQ(keysOf(doc["profile"]), QStringList({"store-selected", "store-fake-ip"}));
  EXPECT_EQ(keysOf(doc["sniffer"]["sniff"]), QStringList({"TLS"}));
  EXPECT_EQ(keysOf(doc["sniffer"]["sniff"]["TLS"]), QStringList({"ports"}));
  for (const auto& p : doc["proxies"]) {
    // Node 2 was chosen as the front proxy above and is named "B", so any proxy that is dialled
    // through another one has to point to it.
    if (p.contains("dialer-proxy")) {
      EXPECT_EQ(p["dialer-proxy"], "B");
    }
  }
  for (const QString& line : strings(doc["rules"])) {
    // Takes the text before the first comma, so "MATCH,Proxy" is checked as "MATCH". For an AND
    // line only the outer keyword is looked at, not the conditions inside it.
    EXPECT_TRUE(ruleKeywords.contains(line.section(QLatin1Char(','), 0, 0))) << line.toStdString();
  }
}

TEST(YamlBuilder, TextEncoding) {
  YamlBuildInputs in = baseInputs();
  // The name combines Chinese text, double quotes, a tab and a backslash. The first must stay raw
  // in the output and the others must be escaped.
  in.nodes = {socksNode(1, QStringLiteral("香港 \"01\"\t\\"))};
  in.controllerSecret = QStringLiteral("a/b+c=");
  // Its listener signs in nobody: an empty list.
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.1.5"));
  const std::string text = YamlBuilder::build(in);
  // rfind with position 0 can only match at the very start, which makes this a prefix test that
  // does not search the rest of the text.
  EXPECT_EQ(text.rfind("{\n  \"mixed-port\": 17890,\n  \"allow-lan\": false,\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");  // no line break after the closing brace
  EXPECT_NE(text.find("\"name\": \"香港 \\\"01\\\"\\t\\\\\","), std::string::npos);
  EXPECT_NE(text.find("\"users\": []"), std::string::npos);
  EXPECT_NE(text.find("\"secret\": \"a/b+c=\""), std::string::npos);
  // Six spaces are three levels of two: the "listeners" key, the listener object in the array, and
  // the key within that object.
  EXPECT_NE(text.find("\n      \"port\": 17891,\n"), std::string::npos);
  // The text is plain JSON, which a YAML reader takes as well, and parsing it back must lose
  // nothing from the document.
  EXPECT_EQ(Json::parse(text), YamlBuilder::document(in));
}

// The encoder writes what the JSON library writes with an indent of two, only
// faster; any value it meets must come out the same.
TEST(YamlBuilder, EncodingMatchesTheJsonLibrary) {
  // Covers the values where a hand-written encoder can go astray: empty and nested containers,
  // control characters, multi-byte text, and 18446744073709551615, which is 2^64 - 1 and does not
  // fit a signed 64-bit integer. In the raw string the escapes are read by the JSON parser, not by
  // the compiler.
  const Json tricky = Json::parse(R"({"a": {}, "b": [], "c": [{}, [], [[]], {"d": null}], "e": -5, "f": 1.5,
      "g": 18446744073709551615, "h": "tab\there \u0001 \u001f \u007f é 😀", "quote \"key\"": "back\\slash",
      "i": true, "j": false, "k": ""})");
  Json withBadUtf8 = tricky;
  // Bytes that never occur in UTF-8, an overlong form, an encoded surrogate and a sequence cut off
  // at the end. The expected text is dumped with the replace handler, so the encoder has to
  // substitute U+FFFD in the same way instead of throwing.
  withBadUtf8["bad"] = std::string("\xff\xfe ok \xc0\xaf \xed\xa0\x80 \xe4\xb8");
  // Keys take the same path as values, so a bad byte in a key must be replaced too.
  withBadUtf8[std::string("key \xff")] = 1;
  for (const Json& value : {tricky, withBadUtf8, YamlBuilder::document(baseInputs())}) {
    // Only U+007F differs: YAML forbids it raw, so it is escaped.
    std::string expected = value.dump(2, ' ', false, Json::error_handler_t::replace);
    // The search resumes at the position just replaced. This ends, because the escape text
    // contains no 0x7F byte itself.
    for (std::size_t at = expected.find('\x7f'); at != std::string::npos; at = expected.find('\x7f', at)) {
      expected.replace(at, 1, "\\u007f");
    }
    EXPECT_EQ(YamlBuilder::encode(value), expected);
  }
}

// Code points YAML refuses raw (a real core then rejects the whole file) are
// written as escapes that read back as the same text; the rest stays raw.
TEST(YamlBuilder, CodePointsYamlForbidsAreEscaped) {
  struct Case {
    char32_t code;
    const char* escape;  // null: written raw
  };
  // The cases sit on the edges of the forbidden ranges. U+0085 is allowed although both its
  // neighbours are not, U+00A0 is the first allowed one after U+009F, and U+FFFD is the last
  // before the forbidden U+FFFE and U+FFFF. The last two lie above U+FFFF, where text stays raw.
  const Case cases[] = {
      {0x7F, "\\u007f"},   {0x80, "\\u0080"},   {0x84, "\\u0084"},  {0x85, nullptr},
      {0x86, "\\u0086"},   {0x9F, "\\u009f"},   {0xA0, nullptr},    {0xFFFD, nullptr},
      {0xFFFE, "\\ufffe"}, {0xFFFF, "\\uffff"}, {0x10000, nullptr}, {0x1F600, nullptr},
  };
  for (const Case& c : cases) {
    // The letters on both sides show that the escape replaces exactly one code point and leaves
    // its neighbours alone.
    const QString text = QStringLiteral("a") + QString::fromUcs4(&c.code, 1) + QStringLiteral("b");
    SCOPED_TRACE(text.toStdString());
    const std::string raw = text.toStdString();
    // In a node name (a value), in an option (a nested value) and as a key.
    Json value = {{"name", raw}, {"ws-opts", {{"path", raw}, {"headers", {{"Host", raw}}}}}, {raw, 1}};
    const std::string written = YamlBuilder::encode(value);
    EXPECT_EQ(Json::parse(written), value) << "read back identically";
    if (c.escape) {
      // Searches the whole output, so a single raw copy in the name, the nested options or the key
      // is enough to fail.
      EXPECT_EQ(written.find(raw), std::string::npos) << "raw in the document";
      EXPECT_NE(written.find(std::string("\"a") + c.escape + "b\""), std::string::npos) << written;
    } else {
      EXPECT_NE(written.find("\"" + raw + "\""), std::string::npos) << "plain text stays byte-exact";
    }
  }
}

TEST(YamlBuilder, StoredRulesThatWouldBreakALineStayOutOfTheDocument) {
  QStringList warnings;
  YamlBuildInputs in = baseInputs(&warnings);
  in.processRoutingEnabled = true;
  // The comma would add a field to the rule line, turning the stored name into a name plus a
  // target. The line break in the domain rule below would split its line in two.
  in.processRules = {ProcessRule(QString(), RuleMatchType::processName, QStringLiteral("a.exe,DIRECT"),
                                 process_rules::RuleAction::reject)};
  // A direct rule that would make the policy not global, and a DNS key, both gone with it.
  in.policy = policyOf({rule(RuleType::geosite, "private", RuleAction::direct),
                        rule(RuleType::domain, "x.com\n", RuleAction::direct, RuleDnsMode::foreign),
                        rule(RuleType::match, {}, RuleAction::proxy)});
  const Json doc = YamlBuilder::document(in);
  // One warning for each of the two rules left out.
  EXPECT_EQ(warnings.size(), 2);
  const QStringList rules = rulesFromSelfRules(doc);
  // Two self-rules come first, so index 2 is where a per-application rule would stand. A built-in
  // line there shows that the process rule is gone.
  EXPECT_EQ(rules[2], "GEOSITE,private,DIRECT");
  // The policy's own lines start at index 32 with these inputs, after the built-in ones. Taking
  // everything to the end proves that no part of the domain rule is left; another built-in line
  // before them would shift this index.
  EXPECT_EQ(rules.mid(32), QStringList({"GEOSITE,private,DIRECT", "MATCH,Proxy"}));
  // No key for "x.com" appears, and the short key set shows that the dropped direct rule was not
  // counted when the policy was judged global.
  EXPECT_EQ(keysOf(doc["dns"]["nameserver-policy"]), QStringList({"geosite:private", "+.viber.com"}));
}

TEST(YamlBuilder, WithoutASinkWarningsGoToTheConnectionLog) {
  YamlBuildInputs in = baseInputs();
  // With no sink set, the builder has to fall back to the connection log instead of losing the
  // warning.
  in.warn = nullptr;
  in.processRoutingEnabled = true;
  in.processRules = {ProcessRule(QString(), RuleMatchType::processName, QStringLiteral("a.exe,DIRECT"),
                                 process_rules::RuleAction::reject, std::nullopt, std::nullopt, std::nullopt,
                                 true, QStringLiteral("rule-7"))};
  YamlBuilder::build(in);
  const QStringList lines = ConnectionLog::instance().entries();
  // The log is one shared instance and may already hold lines from elsewhere, so only the last
  // entry is examined. The assertion guards last(), which needs a non-empty list.
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().contains(QStringLiteral("[WARNING] [connection] ")));
  EXPECT_TRUE(lines.last().contains(QStringLiteral("rule-7")));
}

// A per-application rule aimed at a node that was deleted or renamed (a
// subscription refresh does both) would make the core refuse the whole
// document, and every connect with it: the rule stays out, with a warning.
TEST(YamlBuilder, APerApplicationRuleWhoseTargetIsGoneStaysOutOfTheDocument) {
  struct Row {
    const char* name;
    process_rules::RuleAction action;
    std::optional<QString> target;
    bool kept;
  };
  // The target matters only for the proxy action, where it must exactly match a node of the
  // document or the main group. A missing target falls back to that group, and direct and reject
  // keep their rule even with a name that no longer exists.
  const Row rows[] = {
      {"a node of the document", process_rules::RuleAction::proxy, QStringLiteral("A"), true},
      {"a deleted node", process_rules::RuleAction::proxy, QStringLiteral("Gone"), false},
      {"a renamed node's old name", process_rules::RuleAction::proxy, QStringLiteral("A (old)"), false},
      {"the main group", process_rules::RuleAction::proxy, QStringLiteral("Proxy"), true},
      {"no target: the main group", process_rules::RuleAction::proxy, std::nullopt, true},
      {"direct ignores the target", process_rules::RuleAction::direct, QStringLiteral("Gone"), true},
      {"reject ignores the target", process_rules::RuleAction::reject, QStringLiteral("Gone"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList warnings;
    YamlBuildInputs in = baseInputs(&warnings);
    in.processRoutingEnabled = true;
    in.processRules = {ProcessRule(QString(), RuleMatchType::processName, QStringLiteral("app.exe"),
                                   row.action, row.target, std::nullopt, std::nullopt, true,
                                   QStringLiteral("rule-1"))};
    const QStringList rules = rulesFromSelfRules(YamlBuilder::document(in));
    // Index 2 is the first place after the self-rules. When the rule is dropped another line moves
    // up into it, so the prefix test gives false and the same comparison serves both outcomes.
    EXPECT_EQ(rules[2].startsWith(QStringLiteral("PROCESS-NAME,app.exe,")), row.kept)
        << rules[2].toStdString();
    EXPECT_EQ(warnings.size(), row.kept ? 0 : 1);
    if (!row.kept) {
      ASSERT_FALSE(warnings.isEmpty());
      // The warning must name the missing target, so that a user can tell which rule to mend.
      // Dereferencing is fine here because both rows that expect a dropped rule have a target.
      EXPECT_TRUE(warnings[0].contains(*row.target)) << warnings[0].toStdString();
    }
  }
}
