/*
 * Checks how the policy list is put together from the built-in policies, stored edits of them and
 * stored custom policies, and how it is saved, restored and repaired. Tests write raw JSON to the
 * settings box, then create providers over the same box, which load what was written. The
 * built-ins come first with ids 1 to 4 and custom policies follow, so index 4 is the first custom
 * one. Changes are checked both in the list held in memory and in the stored values, as the two
 * have to agree even when a write fails.
 */
#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "core/base/state_error.h"
#include "features/policy/state/policy_list.h"
#include "tests/features/policy/support/policy_state_fixture.h"

using namespace zelk;
using test::awaitResult;
using Json = nlohmann::ordered_json;

namespace {

class PolicyListTest : public ::testing::Test {
 protected:
  // Waits until loading has ended, whether it succeeded or failed, so callers can read the list or
  // its error straight away. Values meant for the load have to be stored before this call.
  std::unique_ptr<PolicyProviders> make(const QString& language = QStringLiteral("en")) {
    auto made = std::make_unique<PolicyProviders>(*s.storage, language);
    awaitResult(made->list().settled());
    return made;
  }
  test::PolicyStore s;
};

TEST_F(PolicyListTest, BuiltinsComeInTheLanguageWithFreshRuleIds) {
  const auto en = builtinPoliciesForLanguage(QStringLiteral("en"));
  const auto zh = builtinPoliciesForLanguage(QStringLiteral("zh"));
  ASSERT_EQ(en.size(), 4u);
  EXPECT_EQ(en[0].name, QStringLiteral("Smart Routing"));
  EXPECT_EQ(zh[0].name, QString::fromUtf8("智能分流"));
  EXPECT_EQ(en[2].emoji, QString::fromUtf8("\U0001F6E1"));
  EXPECT_EQ(en[0].rules.size(), 4u);
  EXPECT_EQ(en[0].rules[2].value, QStringLiteral("private,cn"));
  // The same rule gets a different id from each of the two calls, so ids can't be used to match
  // built-in rules across loads.
  EXPECT_NE(en[0].rules[0].id, zh[0].rules[0].id);
}

TEST_F(PolicyListTest, LoadRepairsTheRememberedPolicy) {
  struct Row {
    const char* name;
    std::optional<Json> stored;
    std::int64_t expected;
  };
  // The list holds 1, 2, 3, 4 and 1001 in these rows. A remembered 1005 is not among them and is
  // replaced by 1, while 1001 and 3 are kept.
  const Row rows[] = {
      {"nothing stored", std::nullopt, 1},
      {"a custom policy that is gone", Json(1005), 1},
      {"a policy that exists", Json(1001), 1001},
      {"a built-in policy", Json(3), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Loading writes the repaired id back, so without this the first policy remembered in one row
    // would leak into the next.
    awaitResult(s.box->deleteKey("last_policy_id"));
    s.put(PolicyListNotifier::kCustomKey, Json::array({test::customPolicy(1001, "Mine")}));
    if (row.stored) s.put("last_policy_id", *row.stored);
    auto providers = make();
    EXPECT_EQ(s.storage->lastPolicyId(), row.expected);
    EXPECT_EQ(test::idsOf(providers->list().current()), (std::vector<std::int64_t>{1, 2, 3, 4, 1001}));
  }
}

TEST_F(PolicyListTest, NewCustomIdsFollowTheLargestStoredOne) {
  struct Row {
    const char* name;
    Json stored;
    std::int64_t expected;
  };
  // The next id is one above the largest, but at least 1001. With 1001 and 1003 stored it is 1004,
  // and the gap at 1002 stays open; with only 7 stored, 8 would be too low, so it is 1001.
  const Row rows[] = {
      {"1001 and 1003", Json::array({test::customPolicy(1001, "a"), test::customPolicy(1003, "b")}), 1004},
      {"none", Json::array(), 1001},
      {"only 7", Json::array({test::customPolicy(7, "a")}), 1001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s.put(PolicyListNotifier::kCustomKey, row.stored);
    auto providers = make();
    Policy fresh =
        builtinPoliciesForLanguage(QStringLiteral("en"))[1].copyWith({.name = QStringLiteral("New")});
    // The policy is copied from a built-in. Without an id, saving adds it as a new one instead of
    // replacing the built-in.
    fresh.id.reset();
    fresh.isBuiltin = false;
    const PolicyRef saved = awaitResult(providers->list().save(fresh));
    EXPECT_EQ(saved->id, row.expected);
    EXPECT_FALSE(saved->isBuiltin);
    EXPECT_EQ(providers->list().current().back(), saved);
  }
}

TEST_F(PolicyListTest, SavingAnExistingCustomPolicyReplacesItInPlace) {
  s.put(PolicyListNotifier::kCustomKey,
        Json::array({test::customPolicy(1001, "a"), test::customPolicy(1002, "b")}));
  auto providers = make();
  const PolicyRef first = providers->list().current()[4];
  awaitResult(providers->list().save(first->copyWith({.name = QStringLiteral("renamed")})));
  const auto list = providers->list().current();
  EXPECT_EQ(test::idsOf(list), (std::vector<std::int64_t>{1, 2, 3, 4, 1001, 1002}));
  EXPECT_EQ(list[4]->name, QStringLiteral("renamed"));
  const auto stored = s.get(PolicyListNotifier::kCustomKey)->toJson(BoxValue::JsonForm::Plain);
  // The stored array keeps its order too: the renamed policy stays in front of "b".
  EXPECT_EQ(stored[0]["name"], "renamed");
  EXPECT_EQ(stored[1]["name"], "b");
}

TEST_F(PolicyListTest, AnEditedBuiltinSurvivesALanguageChangeUntilRestored) {
  auto providers = make();
  const PolicyRef smart = providers->list().current()[0];
  // Kept as text, to show later that restoring creates the rules anew and doesn't bring back the
  // old ones.
  const QString oldRuleId = smart->rules[0].id;
  awaitResult(providers->list().save(smart->copyWith({.name = QStringLiteral("Mine")})));
  // An edited built-in is stored under its own key, apart from the custom policies, and keeps its
  // built-in flag.
  EXPECT_EQ(s.get(PolicyListNotifier::kOverridesKey)->toJson(BoxValue::JsonForm::Plain)[0]["is_builtin"],
            true);

  providers->list().setLanguage(QStringLiteral("zh"));
  awaitResult(providers->list().settled());
  auto list = providers->list().current();
  EXPECT_EQ(list[0]->name, QStringLiteral("Mine"));
  // Policy 2 was not edited, so its text follows the language, while the edited policy 1 keeps the
  // user's name.
  EXPECT_EQ(list[1]->name, QString::fromUtf8("全局代理"));

  awaitResult(providers->list().restoreBuiltins());
  list = providers->list().current();
  EXPECT_EQ(list[0]->name, QString::fromUtf8("智能分流"));
  EXPECT_NE(list[0]->rules[0].id, oldRuleId);
  // Restoring leaves an empty array under the key rather than removing the key.
  EXPECT_EQ(s.get(PolicyListNotifier::kOverridesKey)->toJson(BoxValue::JsonForm::Plain), Json::array());
}

TEST_F(PolicyListTest, RefusalsStoreNothing) {
  s.put(PolicyListNotifier::kCustomKey,
        Json::array({test::customPolicy(1001, "a"), test::customPolicy(1002, "b")}));
  s.put("last_policy_id", 1002);
  auto providers = make();
  providers->activePolicyId().set(1002);
  Policy unknown = *providers->list().current()[0];
  // An id that is set but belongs to no policy in the list is refused. Only a policy without an id
  // counts as new.
  unknown.id = 9;
  EXPECT_THROW(awaitResult(providers->list().save(unknown)), FormatError);
  EXPECT_THROW(awaitResult(providers->remove(2)), FormatError);
  // The active policy is refused with a different error type than a built-in one, so callers can
  // tell the two apart.
  EXPECT_THROW(awaitResult(providers->remove(1002)), StateError);
  EXPECT_FALSE(s.get(PolicyListNotifier::kOverridesKey).has_value());
  // Four built-ins and both custom policies are still there.
  EXPECT_EQ(providers->list().current().size(), 6u);

  // Deleting one that is not active removes it and leaves the remembered id.
  awaitResult(providers->remove(1001));
  EXPECT_EQ(test::idsOf(providers->list().current()), (std::vector<std::int64_t>{1, 2, 3, 4, 1002}));
  EXPECT_EQ(s.storage->lastPolicyId(), 1002);
}

// A write the storage refuses reaches the caller, and the list stays as it
// was: nothing the user sees claims a change that was not kept.
TEST_F(PolicyListTest, AFailingWriteLeavesTheListAsItWas) {
  s.put(PolicyListNotifier::kCustomKey,
        Json::array({test::customPolicy(1001, "a"), test::customPolicy(1002, "b")}));
  auto providers = make();
  // Copies the policy at the given index under a new name: index 4 is the first custom policy,
  // index 0 the first built-in.
  const auto renamed = [&](std::size_t at) {
    return providers->list().current()[at]->copyWith({.name = QStringLiteral("renamed")});
  };
  struct Case {
    const char* name;
    std::function<SharedResult<>()> change;
  } cases[] = {
      {"saving a custom policy",
       [&] {
         // Drops the saved policy from the result so that all cases have the same type; awaiting
         // passes a failure on. The result comes in as a parameter because a coroutine keeps its
         // parameters, whereas captures would be gone with the temporary lambda.
         return SharedResult<>::run([](SharedResult<PolicyRef> r) -> QCoro::Task<> {
           co_await r;
         }(providers->list().save(renamed(4))));
       }},
      {"saving a new policy",
       [&] {
         Policy fresh = renamed(4);
         // Without the id this takes the path for a new policy rather than a replacement.
         fresh.id.reset();
         return SharedResult<>::run(
             [](SharedResult<PolicyRef> r) -> QCoro::Task<> { co_await r; }(providers->list().save(fresh)));
       }},
      {"saving a built-in edit",
       [&] {
         return SharedResult<>::run([](SharedResult<PolicyRef> r) -> QCoro::Task<> {
           co_await r;
         }(providers->list().save(renamed(0))));
       }},
      {"deleting a custom policy", [&] { return providers->remove(1001); }},
      {"restoring the built-ins", [&] { return providers->list().restoreBuiltins(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = providers->list().current();
    const auto storedCustom = s.get(PolicyListNotifier::kCustomKey);
    // Set again for each case, as the refused write uses it up. No case changes anything, so they
    // can share one set of providers.
    s.files->failingWrites = 1;
    EXPECT_ANY_THROW(awaitResult(c.change()));
    EXPECT_EQ(providers->list().current(), before);
    EXPECT_EQ(s.get(PolicyListNotifier::kCustomKey), storedCustom);
    EXPECT_FALSE(s.get(PolicyListNotifier::kOverridesKey).has_value());
  }
}

TEST_F(PolicyListTest, AnActiveIdOutsideTheListMeansTheFirstPolicy) {
  s.put(PolicyListNotifier::kCustomKey, Json::array({test::customPolicy(1001, "a")}));
  auto providers = make();
  // This id is not in the list, which holds 1 to 4 and 1001, so the first policy counts as active.
  providers->activePolicyId().set(1002);
  EXPECT_EQ(providers->activePolicy()->id, 1);
  awaitResult(providers->remove(1001));  // the effective active one is policy 1
  // With no selection, the selected policy is the first one as well.
  providers->selectedPolicyId().set(std::nullopt);
  EXPECT_EQ(providers->selectedPolicy()->id, 1);
}

TEST_F(PolicyListTest, StoredEntriesOfTheWrongSideAreIgnored) {
  // Under the custom key, an entry flagged as built-in and one that is not an object are skipped;
  // only 1002 remains.
  s.put(PolicyListNotifier::kCustomKey,
        Json::array({test::customPolicy(1001, "a", true), "text", test::customPolicy(1002, "b")}));
  // Here an entry needs both the built-in flag and an id. Policy 1 therefore keeps its own name,
  // and of the two entries for policy 2 the later one wins.
  s.put(PolicyListNotifier::kOverridesKey, Json::array({test::customPolicy(1, "not flagged"),
                                                        {{"name", "no id"}, {"is_builtin", true}},
                                                        test::customPolicy(2, "first", true),
                                                        test::customPolicy(2, "second", true)}));
  auto providers = make();
  const auto list = providers->list().current();
  EXPECT_EQ(test::idsOf(list), (std::vector<std::int64_t>{1, 2, 3, 4, 1002}));
  EXPECT_EQ(list[0]->name, QStringLiteral("Smart Routing"));
  EXPECT_EQ(list[1]->name, QStringLiteral("second"));
}

TEST_F(PolicyListTest, StoredValuesOfWrongKindsFailTheLoad) {
  // Unlike entries that are merely skipped, a number as name, a text as id or a text as remembered
  // id makes the whole load fail.
  const std::pair<const char*, Json> rows[] = {
      {PolicyListNotifier::kCustomKey, Json::array({{{"id", 1001}, {"name", 5}}})},
      {PolicyListNotifier::kCustomKey, Json::array({{{"id", "1001"}}})},
      {"last_policy_id", "one"},
  };
  for (const auto& [key, value] : rows) {
    SCOPED_TRACE(key);
    // Clears both keys so that a row fails through its own value, not one left by the row before.
    awaitResult(s.box->deleteKey(PolicyListNotifier::kCustomKey));
    awaitResult(s.box->deleteKey("last_policy_id"));
    s.put(key, value);
    auto providers = make();
    EXPECT_TRUE(providers->list().value().hasError());
    // After a failed load there is no first policy to fall back on, so both lookups give null.
    EXPECT_EQ(providers->activePolicy(), nullptr);
    EXPECT_EQ(providers->selectedPolicy(), nullptr);
  }
  // A non-list value simply holds no policies.
  s.put(PolicyListNotifier::kCustomKey, Json{{"enabled", "yes"}});
  // The last row left a text here, which would make this load fail too.
  awaitResult(s.box->deleteKey("last_policy_id"));
  EXPECT_EQ(make()->list().current().size(), 4u);
}

}  // namespace
