/*
 * Pins down how a process rule becomes text and comes back: the comma-separated line, the stored
 * JSON object, and the checks that keep a value from altering the line. Json is the ordered
 * variant of nlohmann's type, so a dump can be compared as plain text with its keys in the order
 * they were written. The tests build their own rules and share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/process_rules/models/process_rule.h"

using namespace zelk;
using Json = nlohmann::ordered_json;
using Action = process_rules::RuleAction;

// The last field depends on the action. Proxy writes the trimmed target, or the word Proxy if the
// target is absent or blank; direct and reject write fixed words even when a target is set.
TEST(ProcessRule, CoreLineAndDestination) {
  struct Row {
    const char* name;
    ProcessRule rule;
    const char* line;
  };
  // Trimming applies to the target alone: " HK 1 " becomes "HK 1" and keeps its inner space, while
  // the path that starts with a space goes into the line with it.
  const Row rows[] = {
      {"proxy without target",
       {QString(), RuleMatchType::processName, QStringLiteral("chrome.exe"), Action::proxy},
       "PROCESS-NAME,chrome.exe,Proxy"},
      {"proxy with blank target",
       {QString(), RuleMatchType::processName, QStringLiteral("a.exe"), Action::proxy, QStringLiteral("  ")},
       "PROCESS-NAME,a.exe,Proxy"},
      {"proxy target is trimmed",
       {QString(), RuleMatchType::processName, QStringLiteral("a.exe"), Action::proxy,
        QStringLiteral(" HK 1 ")},
       "PROCESS-NAME,a.exe,HK 1"},
      {"direct on a full path, value kept as stored",
       {QString(), RuleMatchType::processPath, QStringLiteral(" C:\\Program Files\\App\\app.exe"),
        Action::direct, QStringLiteral("Auto")},
       "PROCESS-PATH, C:\\Program Files\\App\\app.exe,DIRECT"},
      {"reject ignores the target",
       {QString(), RuleMatchType::processName, QStringLiteral("x"), Action::reject, QStringLiteral("Auto")},
       "PROCESS-NAME,x,REJECT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.rule.toMihomoLine(), QString::fromUtf8(row.line));
  }
}

TEST(ProcessRule, StoredMapRoundTripsInKeyOrder) {
  // Sets each field, with enabled as false because a missing key reads as true; a true here could
  // not show that the stored value was read.
  const ProcessRule full(QStringLiteral("Chrome"), RuleMatchType::processPath,
                         QStringLiteral("/opt/c/chrome"), Action::proxy, QStringLiteral("Auto"),
                         QStringLiteral("/i.png"), QStringLiteral("/opt/c/chrome"), false,
                         QStringLiteral("id-1"), 4);
  EXPECT_EQ(
      full.toJson().dump(),
      R"({"id":"id-1","app_name":"Chrome","match_type":"process_path","match_value":"/opt/c/chrome",)"
      R"("action":"proxy","target_proxy":"Auto","icon_path":"/i.png","executable_path":"/opt/c/chrome",)"
      R"("enabled":false,"order":4})");
  EXPECT_EQ(ProcessRule::fromJson(full.toJson()), full);
  // The three unset optionals leave out their keys rather than writing null, while the empty app
  // name and the order, not passed and so 0, are still written.
  const ProcessRule bare(QString(), RuleMatchType::processName, QStringLiteral("a"), Action::direct,
                         std::nullopt, std::nullopt, std::nullopt, true, QStringLiteral("id-2"));
  EXPECT_EQ(bare.toJson().dump(),
            R"({"id":"id-2","app_name":"","match_type":"process_name","match_value":"a","action":"direct",)"
            R"("enabled":true,"order":0})");
}

TEST(ProcessRule, ReadsLenientlyButRefusesWrongTypes) {
  const ProcessRule rule = ProcessRule::fromJson(
      Json::parse(R"({"match_type":"PROCESS_PATH","action":"block","order":-2.9,"target_proxy":null})"));
  EXPECT_EQ(rule.matchType, RuleMatchType::processName);  // the key is compared exactly
  EXPECT_EQ(rule.action, Action::proxy);                  // "block" is the policy's word, not ours
  EXPECT_EQ(rule.order, -2);                              // cut towards zero
  // The text has no enabled key, and a rule counts as enabled unless it says otherwise.
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.targetProxy.has_value());
  // A map without an id gets a generated one of 36 characters. The next check shows that two reads
  // of the same empty map give different ids, so such a map has no stable identity until it is
  // stored again.
  EXPECT_EQ(rule.id.size(), 36);
  EXPECT_NE(ProcessRule::fromJson(Json::object()).id, ProcessRule::fromJson(Json::object()).id);

  // Wrong types are not converted: the text "1" is no order and the number 5 is no match value.
  for (const char* json : {R"({"enabled":"true"})", R"({"order":"1"})", R"({"match_value":5})", R"({"id":1})",
                           R"({"icon_path":[]})"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(ProcessRule::fromJson(Json::parse(json)), FormatError);
  }
}

TEST(ProcessRule, CopyWithKeepsIdentityFields) {
  const ProcessRule rule(QStringLiteral("App"), RuleMatchType::processName, QStringLiteral("a.exe"),
                         Action::proxy, QStringLiteral("HK"), QStringLiteral("/i.png"), std::nullopt, true,
                         QStringLiteral("id"), 1);
  // Overrides that are not named keep the value of the original. Designated initializers must
  // follow the order in which the fields are declared.
  const ProcessRule changed = rule.copyWith({.action = Action::direct, .enabled = false, .order = 7});
  EXPECT_EQ(changed.id, rule.id);
  EXPECT_EQ(changed.matchValue, rule.matchValue);
  EXPECT_EQ(changed.iconPath, rule.iconPath);
  // Changing to direct keeps the stored target, so a later change back to proxy still has HK.
  EXPECT_EQ(changed.targetProxy, QStringLiteral("HK"));
  EXPECT_EQ(changed.action, Action::direct);
  EXPECT_FALSE(changed.enabled);
  EXPECT_EQ(changed.order, 7);
  // An unset target among the overrides means "keep", so removing it needs a flag of its own,
  // which wins over a target given in the same call.
  EXPECT_FALSE(
      rule.copyWith({.targetProxy = QStringLiteral("X"), .clearTargetProxy = true}).targetProxy.has_value());
}

// Value and target are joined with commas into one line. With reject, "a.exe,DIRECT" would give
// PROCESS-NAME,a.exe,DIRECT,REJECT, where the third field is no longer the rule's own action.
TEST(ProcessRule, ValidationRefusesValuesThatChangeTheLine) {
  struct Row {
    const char* name;
    QString value;
    Action action;
    std::optional<QString> target;
    bool refused;
  };
  const Row rows[] = {
      {"plain name", QStringLiteral("chrome.exe"), Action::proxy, std::nullopt, false},
      {"path with spaces and Chinese", QStringLiteral("C:\\程序\\My App\\a.exe"), Action::direct,
       std::nullopt, false},
      {"comma would move the target", QStringLiteral("a.exe,DIRECT"), Action::reject, std::nullopt, true},
      {"line feed would start a rule", QStringLiteral("a.exe\nMATCH"), Action::proxy, std::nullopt, true},
      {"tab", QStringLiteral("a\t.exe"), Action::proxy, std::nullopt, true},
      {"comma in the target", QStringLiteral("a.exe"), Action::proxy, QStringLiteral("HK,no-resolve"), true},
      {"line break in the target", QStringLiteral("a.exe"), Action::proxy, QStringLiteral("H\nK"), true},
      {"target of a direct rule never reaches the line", QStringLiteral("a.exe"), Action::direct,
       QStringLiteral("HK,x"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessRule rule(QString(), RuleMatchType::processName, row.value, row.action, row.target);
    EXPECT_EQ(rule.validationError().has_value(), row.refused);
  }
}
