/*
 * Runs the process rules state on boxes in a test folder and compares three views of an edit: the
 * list in memory, the stored "rules" value and the lines handed to the push callback. A case first
 * writes what storage should hold, then calls make(), which loads it, and then awaits edits. The
 * callback stands where the core would be; it records its lines and can be told to fail.
 */
#include <gtest/gtest.h>

#include "core/storage/app_storage.h"
#include "core/storage/process_rules_cache.h"
#include "core/text/format_error.h"
#include "core/base/state_error.h"
#include "features/process_rules/services/process_rules_service.h"
#include "features/process_rules/state/process_rules_state.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using test::awaitResult;
using Action = process_rules::RuleAction;
using Json = nlohmann::ordered_json;

namespace {

ProcessRule rule(const char* id, const char* value, Action action = Action::proxy) {
  return ProcessRule(QString(), RuleMatchType::processName, QString::fromUtf8(value), action, std::nullopt,
                     std::nullopt, std::nullopt, true, QString::fromLatin1(id));
}

class ProcessRulesStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useBoxFolder(store);
    settings = test::openBox(store, QStringLiteral("settings"));
    rulesBox = test::openBox(store, QStringLiteral("process_rules"));
    storage = std::make_unique<AppStorage>(settings);
    cache = std::make_unique<ProcessRulesCache>(rulesBox);
  }
  // Builds a fresh state from what the boxes hold now, replacing an earlier one. The callback
  // records the lines before it throws, so a failed push is still counted.
  void make() {
    state = std::make_unique<ProcessRulesState>(*cache, *storage, [this](QStringList lines) -> QCoro::Task<> {
      pushes.push_back(lines);
      if (pushFails) throw std::runtime_error("Mihomo not running");
      co_return;
    });
  }
  void storeRules(const Json& maps) { awaitResult(rulesBox->put("rules", BoxValue::fromJson(maps))); }
  // Reads the box and not the state, giving id and stored position, such as b:0. It needs a list
  // to be stored already.
  std::vector<std::string> storedIds() const {
    std::vector<std::string> ids;
    for (const auto& m : rulesBox->get("rules")->toJson(BoxValue::JsonForm::Plain)) {
      ids.push_back(m["id"].get<std::string>() + ":" + std::to_string(m["order"].get<int>()));
    }
    return ids;
  }
  std::vector<QString> ids() const {
    std::vector<QString> out;
    for (const auto& r : state->rules().value()) out.push_back(r.id);
    return out;
  }

  // Members are destroyed from the last to the first, so the state goes before the cache, the
  // storage and the boxes it was built on.
  BoxStore store;
  std::shared_ptr<Box> settings, rulesBox;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<ProcessRulesCache> cache;
  std::unique_ptr<ProcessRulesState> state;
  std::vector<QStringList> pushes;
  bool pushFails = false;
};

TEST_F(ProcessRulesStateTest, LoadsByStoredOrderAndStoresPositions) {
  // Sorted by order, 2.7 comes before 5 and 9, giving b, a, c. The map whose enabled is text and
  // the bare string are left out at loading. The edit's store then replaces the old order values
  // with positions 0, 1 and 2.
  storeRules(Json::array({{{"id", "a"}, {"match_value", "a.exe"}, {"order", 5}},
                          {{"id", "b"}, {"match_value", "b.exe"}, {"order", 2.7}},
                          {{"id", "bad"}, {"enabled", "yes"}},
                          "not a map",
                          {{"id", "c"}, {"match_value", "c.exe"}, {"order", 9}}}));
  make();
  EXPECT_EQ(ids(), (std::vector<QString>{"b", "a", "c"}));
  awaitResult(state->rules().toggleEnabled("a"));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"b:0", "a:1", "c:2"}));
}

// The stored map is built directly; it must be what the rule's JSON form gives.
TEST(ProcessRulesStoredForm, SameAsTheJsonForm) {
  using Action = process_rules::RuleAction;
  const ProcessRule rules[] = {
      ProcessRule(QStringLiteral("Firefox"), RuleMatchType::processName, QStringLiteral("firefox"),
                  Action::proxy, QStringLiteral("Node, 1"), QStringLiteral("/icons/ff.png"),
                  QStringLiteral("/usr/bin/firefox"), true),
      ProcessRule(QString(), RuleMatchType::processPath, QString::fromUtf8("/opt/程序/🌐"), Action::reject,
                  std::nullopt, std::nullopt, std::nullopt, false),
      ProcessRule(QStringLiteral("Direct"), RuleMatchType::processName, QStringLiteral("a.exe"),
                  Action::direct, QString(), QString(), QString(), true),
  };
  for (const ProcessRule& rule : rules) {
    SCOPED_TRACE(rule.matchValue.toStdString());
    for (const std::int64_t order : {std::int64_t(0), std::int64_t(1999)}) {
      // storedRule takes the position as an argument, while the JSON path reads it from the rule,
      // hence the copy with order set.
      const BoxValue direct = ProcessRulesService::storedRule(rule, order);
      const BoxValue viaJson = BoxValue::fromJson(rule.copyWith({.order = order}).toJson());
      EXPECT_EQ(direct.toJson(BoxValue::JsonForm::Full).dump(),
                viaJson.toJson(BoxValue::JsonForm::Full).dump());
    }
  }
}

// Rules keep their encoded maps between stores; every store must still write
// exactly the bytes of the list encoded whole, also after edits and for rules
// that share an id.
TEST_F(ProcessRulesStateTest, EveryStoreWritesTheBytesOfTheWholeList) {
  storeRules(Json::array());
  make();
  ProcessRulesNotifier& rules = state->rules();
  ProcessRule twin = rule("a", "twin.exe", Action::reject);
  twin.appName = QStringLiteral("Twin");
  struct Step {
    const char* name;
    std::function<SharedResult<>()> run;
  };
  // Steps build on each other, so their indexes count on this order. From a, b, c the first move
  // gives b, c, a; the twin goes to the end and reorder(3, 0) brings it to the front: a, b, c, a.
  // Deleting b leaves a, c, a, and index 2 is then the original a.
  const Step steps[] = {
      {"add three",
       [&] {
         return rules.addBatch({rule("a", "a.exe"), rule("b", "b.exe"), rule("c", "c.exe")});
       }},
      {"move the first to the end", [&] { return rules.reorder(0, 3); }},
      {"turn one off", [&] { return rules.toggleEnabled("c"); }},
      {"change an action and a target",
       [&] {
         return rules.update(rules.value()[1].copyWith(
             {.action = Action::proxy, .targetProxy = QString::fromUtf8("香港 01")}));
       }},
      {"change a match type",
       [&] { return rules.update(rules.value()[0].copyWith({.matchType = RuleMatchType::processPath})); }},
      {"add a rule with a taken id", [&] { return rules.addBatch({twin}); }},
      {"move the twins apart", [&] { return rules.reorder(3, 0); }},
      {"delete", [&] { return rules.remove("b"); }},
      {"clear the target",
       [&] {
         return rules.update(rules.value()[2].copyWith({.action = Action::direct, .clearTargetProxy = true}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    awaitResult(step.run());
    // Encoded afresh from the list in memory, so a map kept from before an edit or a move would
    // show as a difference. Just the file's tail is compared, as frames of earlier stores may
    // precede it.
    BoxList maps;
    for (std::size_t i = 0; i < rules.value().size(); ++i)
      maps.push_back(ProcessRulesService::storedRule(rules.value()[i], std::int64_t(i)));
    const BoxValue whole(maps);
    EXPECT_TRUE(test::readBytes(rulesBox->filePath()).ends_with(test::frame("rules", whole)));
    EXPECT_EQ(rulesBox->get("rules"), whole);
  }
  EXPECT_EQ(ids(), (std::vector<QString>{"a", "c", "a"}));
}

TEST_F(ProcessRulesStateTest, ReorderTable) {
  struct Row {
    int from, to;
    std::vector<QString> expected;
  };
  // The target counts slots of the list before the rule is taken out. Moving A from 0 to slot 3
  // puts it before D, at index 2; moving B from 1 to slot 2 leaves it where it was.
  const Row rows[] = {
      {0, 3, {"B", "C", "A", "D"}}, {3, 0, {"D", "A", "B", "C"}}, {1, 2, {"A", "B", "C", "D"}}};
  for (const Row& row : rows) {
    storeRules(Json::array());
    make();
    awaitResult(state->rules().addBatch({rule("A", "a"), rule("B", "b"), rule("C", "c"), rule("D", "d")}));
    awaitResult(state->rules().reorder(row.from, row.to));
    EXPECT_EQ(ids(), row.expected);
    EXPECT_EQ(storedIds()[3].back(), '3');
  }
}

TEST_F(ProcessRulesStateTest, DeletingTheLastRuleSwitchesRoutingOffAndClearsTheCore) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    pushes.clear();
    storeRules(Json::array({rule("only", "a.exe").toJson()}));
    awaitResult(storage->setProcessRulesEnabled(on));
    make();
    EXPECT_EQ(state->enabled().value(), on);
    awaitResult(state->rules().remove("only"));
    EXPECT_TRUE(state->rules().value().empty());
    EXPECT_FALSE(storage->processRulesEnabled());
    EXPECT_FALSE(state->enabled().value());
    // With routing on, the removal sends one empty list, which leaves the core without rule lines;
    // with routing off, nothing is sent.
    if (on) {
      ASSERT_EQ(pushes.size(), 1u);
      EXPECT_TRUE(pushes[0].isEmpty());
    } else {
      EXPECT_TRUE(pushes.empty());
    }
  }
}

TEST_F(ProcessRulesStateTest, PushesOnlyWhileOnAndSkipsDisabledOrBlankRules) {
  storeRules(Json::array({rule("a", "a.exe").toJson()}));
  awaitResult(storage->setProcessRulesEnabled(true));
  make();
  // An empty batch does nothing at all.
  awaitResult(state->rules().addBatch({}));
  EXPECT_TRUE(pushes.empty());
  ProcessRule off = rule("b", "b.exe", Action::direct).copyWith({.enabled = false});
  awaitResult(state->rules().addBatch({off, rule("blank", "   ", Action::reject)}));
  ASSERT_EQ(pushes.size(), 1u);
  // Three rules are in the list, but b is off and the third value is just blanks, so one line goes
  // out. The next push shows that the full set of lines is sent, not the change.
  EXPECT_EQ(pushes.back(), QStringList{"PROCESS-NAME,a.exe,Proxy"});
  awaitResult(state->rules().toggleEnabled("b"));
  EXPECT_EQ(pushes.back(), (QStringList{"PROCESS-NAME,a.exe,Proxy", "PROCESS-NAME,b.exe,DIRECT"}));
  // A failing push is silent.
  pushFails = true;
  // The callback throws here, yet the await does not, and the removal stays: three rules become
  // two.
  awaitResult(state->rules().remove("blank"));
  EXPECT_EQ(state->rules().value().size(), 2u);
}

TEST_F(ProcessRulesStateTest, RefusesValuesThatWouldChangeTheCoreLine) {
  storeRules(Json::array({rule("a", "a.exe").toJson()}));
  awaitResult(storage->setProcessRulesEnabled(true));
  make();
  // A core line is comma-separated, so a comma would add a field and a newline would start another
  // line; the third value holds a control character. Adding and updating must both refuse them
  // before the list changes.
  const char* values[] = {"a.exe,DIRECT", "a.exe\nMATCH", "a\x01.exe"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_THROW(awaitResult(state->rules().addBatch({rule("x", value, Action::reject)})), FormatError);
    EXPECT_THROW(awaitResult(state->rules().update(rule("a", value))), FormatError);
  }
  EXPECT_EQ(state->rules().value().size(), 1u);
  EXPECT_EQ(state->rules().value()[0].matchValue, QStringLiteral("a.exe"));
  EXPECT_TRUE(pushes.empty());
  // A stored rule of an older version with such a value never reaches the core.
  EXPECT_EQ(ProcessRulesService::toMihomoLines({rule("y", "b.exe,DIRECT", Action::reject)}), QStringList());
}

TEST_F(ProcessRulesStateTest, QuickSuccessiveEditsAreBothKept) {
  storeRules(Json::array({rule("a", "a.exe").toJson(), rule("b", "b.exe").toJson()}));
  make();
  const SharedResult<> toggle = state->rules().toggleEnabled("a");
  // Started without awaiting the toggle. The removal must work on the toggle's result: begun from
  // the older list, its store would bring a back as enabled. Edits finish in order, so awaiting
  // the removal covers both.
  const SharedResult<> removal = state->rules().remove("b");
  awaitResult(removal);
  ASSERT_TRUE(toggle.isDone());
  ASSERT_EQ(state->rules().value().size(), 1u);
  EXPECT_FALSE(state->rules().value()[0].enabled);
  const Json stored = rulesBox->get("rules")->toJson(BoxValue::JsonForm::Plain);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["enabled"], false);
}

TEST_F(ProcessRulesStateTest, TheSwitchNeedsARuleAndStartsFromStore) {
  awaitResult(storage->setProcessRulesEnabled(true));
  storeRules(Json::array());
  make();
  EXPECT_FALSE(state->enabled().value());
  // The state reads off at once because there are no rules, while the stored switch is corrected
  // in the background and has to be waited for.
  ASSERT_TRUE(test::waitUntil([&] { return !storage->processRulesEnabled(); }));
  EXPECT_THROW(awaitResult(state->setEnabled(true)), StateError);
  EXPECT_FALSE(storage->processRulesEnabled());
  awaitResult(state->rules().addBatch({rule("a", "a.exe")}));
  EXPECT_FALSE(state->enabled().value());  // adding never switches routing on
  awaitResult(state->setEnabled(true));
  EXPECT_TRUE(storage->processRulesEnabled());
  EXPECT_TRUE(state->enabled().value());
  // A stored switch of another kind reads as off.
  awaitResult(settings->put("process_rules_enabled", BoxValue("yes")));
  make();
  EXPECT_FALSE(state->enabled().value());
}

}  // namespace
