/*
 * Gives the policy tests a settings box on sandbox files whose writes can be made to fail, raw
 * access to its values, and small builders for stored policies and id lists.
 */
#pragma once

#include <memory>

#include "core/storage/app_storage.h"
#include "features/policy/state/policy_list.h"
#include "tests/core/storage/box_fs_helper.h"

namespace zelk::test {

// A settings box in the test's sandbox, with helpers to store raw values.
struct PolicyStore {
  PolicyStore() {
    useBoxFolder(store);
    box = openBox(store, QStringLiteral("settings"));
    storage = std::make_unique<AppStorage>(box);
  }

  void put(const char* key, const nlohmann::ordered_json& json) {
    // Waits for the write, so providers created next find the value.
    awaitResult(box->put(key, BoxValue::fromJson(json)));
  }
  std::optional<BoxValue> get(const char* key) const { return box->get(key); }

  // The real files, with writes that fail on demand.
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
  // Members are initialised in the order of declaration, so the files have to stand above the
  // store that takes them.
  BoxStore store{Clock::system(), files};
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
};

inline nlohmann::ordered_json customPolicy(std::int64_t id, const char* name, bool builtin = false) {
  return {{"id", id},
          {"name", name},
          {"is_builtin", builtin},
          {"rules", nlohmann::ordered_json::array({{{"rule_type", "match"}, {"action", "proxy"}}})}};
}

inline std::vector<std::int64_t> idsOf(const PolicyList& list) {
  std::vector<std::int64_t> ids;
  // A policy without an id shows up as 0.
  for (const auto& p : list) ids.push_back(p->id.value_or(0));
  return ids;
}

}  // namespace zelk::test
