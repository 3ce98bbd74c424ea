#include <gtest/gtest.h>

#include "free_subscriptions/ip_browser/node_ip_browser_result.h"

namespace zelk {
namespace {

using PlainJson = nlohmann::json;

TEST(NodeIPBrowserResultTest, PublicAddresses) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"10.1.2.3", false},    {"100.100.1.1", false},   {"192.0.1.1", false},   {"198.51.100.7", false},
      {"2001:db8::1", false}, {"127.0.0.1", false},     {"169.254.3.3", false}, {"172.20.0.1", false},
      {"192.168.1.1", false}, {"198.18.0.1", false},    {"203.0.113.9", false}, {"224.0.0.1", false},
      {"0.1.2.3", false},     {"::1", false},           {"fe80::1", false},     {"fc00::1", false},
      {"100.128.0.1", true},  {"192.1.0.1", true},      {"2400:cb00::1", true}, {"8.8.8.8", true},
      {"172.32.0.1", true},   {"100.63.255.255", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPublicIPAddress(QHostAddress(QString::fromLatin1(c.address))), c.isPublic) << c.address;
  }
}

TEST(NodeIPBrowserResultTest, VerdictsOfThePageAnswers) {
  const auto page = [](const char* ip, const char* type, PlainJson score) {
    return PlainJson{{"ip", ip}, {"type", type}, {"score", score}};
  };
  struct Case {
    const char* name;
    PlainJson value;
    const char* kind;
    std::optional<NodeIPBrowserResult> result;
  } cases[] = {
      {"ping0 bare number", page(" 8.8.8.8 ", "机房IP", "37"), "ping0",
       NodeIPBrowserResult{"idc", 37, "ping0"}},
      {"ping0 blank and percent", page("8.8.8.8", "IDC机房IP", "37 %"), "ping0",
       NodeIPBrowserResult{"idc", 37, "ping0"}},
      {"ping0 percent", page("2400:cb00::1", "住宅IP", "37%"), "ping0",
       NodeIPBrowserResult{"home", 37, "ping0"}},
      {"ping0 number value", page("8.8.8.8", "家庭宽带IP", 5), "ping0",
       NodeIPBrowserResult{"home", 5, "ping0"}},
      {"ping0 words after", page("8.8.8.8", "机房IP", "37% risky"), "ping0", std::nullopt},
      {"ippure words after", page("8.8.8.8", "机房 IP", "37% 低风险"), "ippure",
       NodeIPBrowserResult{"idc", 37, "ippure"}},
      {"ippure bare number", page("8.8.8.8", "机房IP", "37"), "ippure", std::nullopt},
      {"ippure IPv6", page("2400:cb00::1", "机房IP", "37%"), "ippure", std::nullopt},
      {"101 ping0", page("8.8.8.8", "机房IP", "101"), "ping0", std::nullopt},
      {"101 ippure", page("8.8.8.8", "机房IP", "101%"), "ippure", std::nullopt},
      {"100 accepted", page("8.8.8.8", "机房IP", "100"), "ping0", NodeIPBrowserResult{"idc", 100, "ping0"}},
      {"other type", page("8.8.8.8", "商业IP", "3"), "ping0", std::nullopt},
      {"private address", page("10.1.2.3", "机房IP", "3"), "ping0", std::nullopt},
      {"not an address", page("example.org", "机房IP", "3"), "ping0", std::nullopt},
      {"unknown kind", page("8.8.8.8", "机房IP", "3"), "other", std::nullopt},
      {"not an object", PlainJson::array(), "ping0", std::nullopt},
      {"challenge", PlainJson{{"challenge", true}}, "ping0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nodeIPBrowserResultFromPage(c.value, QString::fromLatin1(c.kind)), c.result) << c.name;
  }
}

}  // namespace
}  // namespace zelk
