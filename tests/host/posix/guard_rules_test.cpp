#include <gtest/gtest.h>

#include "host/posix/guard_rules.h"

namespace zelk::host::posix {
namespace {

using Kind = GuardRequest::Kind;

TEST(GuardRules, HelperRequestsAreCheckedWordByWord) {
  struct Case {
    const char* line;
    std::optional<GuardRequest> expected;
  };
  const Case cases[] = {
      {"udp Zelk", GuardRequest{Kind::Udp, "Zelk"}},
      {"udp utun-3.a_b", GuardRequest{Kind::Udp, "utun-3.a_b"}},
      {"all", GuardRequest{Kind::BlockAll, ""}},
      {"all Zelk", GuardRequest{Kind::BlockAll, "Zelk"}},
      {"off", GuardRequest{Kind::Off, ""}},
      {"udp Zelk +share", GuardRequest{Kind::Udp, "Zelk", true}},
      {"all +share", GuardRequest{Kind::BlockAll, "", true}},
      {"all Zelk +share", GuardRequest{Kind::BlockAll, "Zelk", true}},
      {"udp +share", std::nullopt},                 // the word is no device
      {"udp Zelk +share +share", std::nullopt},     //
      {"udp +share Zelk", std::nullopt},            // order is fixed
      {"off +share", std::nullopt},                 //
      {"udp Zelk share", std::nullopt},             // only the exact word
      {"udp Zelk ", std::nullopt},                  // a trailing space
      {"udp", std::nullopt},                        // the UDP guard needs its device
      {"udp ", std::nullopt},                       // an empty name
      {"off Zelk", std::nullopt},                   // "off" takes nothing
      {"udp Zelk extra", std::nullopt},             // a space inside a name
      {"udp  Zelk", std::nullopt},                  // two spaces
      {"UDP Zelk", std::nullopt},                   // verbs are exact
      {"flush ruleset", std::nullopt},              // nothing but our table
      {"udp Zelk\"; flush ruleset", std::nullopt},  // cannot end the quoted name
      {"udp a}b", std::nullopt},                    // nor open nft syntax
      {"udp ../x", std::nullopt},                   // '/' is out
      {"udp ..", std::nullopt},                     //
      {"udp sixteen-chars-xx", std::nullopt},       // 16 characters: longer than the kernel's names
      {"udp Zelk\r", std::nullopt},                 // control characters
      {"udp \xE4\xB8\xAD", std::nullopt},           // non-ASCII
      {"", std::nullopt},                           //
      {"off\n", std::nullopt},                      //
  };
  for (const auto& c : cases) {
    std::string reason;
    const auto parsed = parseGuardRequest(c.line, &reason);
    EXPECT_EQ(parsed, c.expected) << '"' << c.line << '"';
    if (!c.expected) {
      EXPECT_FALSE(reason.empty()) << c.line;
    }
    if (parsed) {
      EXPECT_EQ(guardRequestLine(*parsed), c.line) << "round trip";
    }
  }
  EXPECT_EQ(parseGuardRequest(std::string(200, 'a')), std::nullopt);
  EXPECT_TRUE(isGuardDeviceName("fifteen-chars-x"));
}

TEST(GuardRules, UdpGuardPassesTheCoreLoopbackTheTunAndLocalRanges) {
  EXPECT_EQ(guardRuleset(GuardMode::Udp, "Zelk", 0x5a4c),
            "add table inet zelk_guard\n"
            "delete table inet zelk_guard\n"
            "table inet zelk_guard {\n"
            "\tchain udp_guard {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tmeta mark 0x00005a4c accept\n"
            "\t\toifname \"Zelk\" accept\n"
            "\t\tip daddr { 0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
            "192.168.0.0/16, 224.0.0.0/3 } accept\n"
            "\t\tip6 daddr { ::1/128, fc00::/7, fe80::/10, ff00::/8 } accept\n"
            "\t\tmeta l4proto udp drop\n"
            "\t}\n"
            "}\n");
}

TEST(GuardRules, KillSwitchHasItsOwnChainAndDropsEverythingElse) {
  const std::string withDevice = guardRuleset(GuardMode::BlockAll, "Zelk", 7);
  EXPECT_NE(withDevice.find("\tchain kill_switch {\n"), std::string::npos);
  EXPECT_NE(withDevice.find("\t\toifname \"Zelk\" accept\n"), std::string::npos);
  EXPECT_NE(withDevice.find("\t\tmeta mark 0x00000007 accept\n"), std::string::npos);
  EXPECT_NE(withDevice.find("\t\tdrop\n\t}\n}\n"), std::string::npos);
  EXPECT_EQ(withDevice.find("l4proto"), std::string::npos);
  const std::string withoutDevice = guardRuleset(GuardMode::BlockAll, "", 7);
  EXPECT_EQ(withoutDevice.find("oifname \"\""), std::string::npos) << "no permit for a missing device";
  EXPECT_EQ(rulesetFor({Kind::Off, ""}, 7, 9), guardRemovalRuleset());
  EXPECT_EQ(guardRemovalRuleset(), "add table inet zelk_guard\ndelete table inet zelk_guard\n");
}

TEST(GuardRules, SharingCorePermitOnlyWhenAsked) {
  for (const Kind kind : {Kind::Udp, Kind::BlockAll}) {
    const std::string without = rulesetFor({kind, "Zelk", false}, 7, 9);
    const std::string with = rulesetFor({kind, "Zelk", true}, 7, 9);
    EXPECT_EQ(without.find("0x00000009"), std::string::npos);
    // Before the drop, beside the core's permit.
    EXPECT_NE(with.find("\t\tmeta mark 0x00000007 accept\n\t\tmeta mark 0x00000009 accept\n"),
              std::string::npos);
    EXPECT_EQ(with.size(), without.size() + std::string("\t\tmeta mark 0x00000009 accept\n").size());
  }
}

}  // namespace
}  // namespace zelk::host::posix
