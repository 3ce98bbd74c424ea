#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/policy/models/policy.h"

namespace zelk {

class AppStorage;

// Policies are shared read-only: holders keep the same value, and "the same
// policy" means the same object.
using PolicyRef = std::shared_ptr<const Policy>;
using PolicyList = std::vector<PolicyRef>;

// The four built-in policies in `language`; new values (and rule ids) on every call.
std::vector<Policy> builtinPoliciesForLanguage(const QString& language);

// The one list of routing policies: the built-in ones in the UI language (each
// replaced by its stored edit), then the custom ones. Every operation waits
// for a pending load first and changes the list only after its write landed.
class PolicyListNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kCustomKey = "desktop_custom_policies_v1";
  static constexpr const char* kOverridesKey = "desktop_builtin_policy_overrides_v1";

  PolicyListNotifier(AppStorage& storage, QString language, QObject* parent = nullptr);

  const AsyncValue<PolicyList>& value() const { return m_value.value(); }
  StateNotifier& state() { return m_value; }
  // The current list, or an empty one while loading or after a failed load.
  PolicyList current() const;
  // Completes when the load in progress (if any) has ended; never fails.
  SharedResult<> settled() const { return m_loading; }

  // A change of the UI language loads the list again from storage.
  void setLanguage(const QString& language);
  QString language() const { return m_language; }

  SharedResult<PolicyRef> save(Policy policy);
  // `activeId` is the value of the active-policy holder.
  SharedResult<> remove(std::int64_t id, std::optional<std::int64_t> activeId);
  SharedResult<> restoreBuiltins();

 private:
  void reload();
  QCoro::Task<> load(std::uint64_t generation, QString language);
  QCoro::Task<PolicyRef> doSave(Policy policy);
  QCoro::Task<> doRemove(std::int64_t id, std::optional<std::int64_t> activeId);
  QCoro::Task<> doRestore();

  std::vector<Policy> readCustom() const;
  std::vector<Policy> readOverrides() const;
  SharedResult<> writePolicies(const char* key, const std::vector<Policy>& policies);

  AppStorage& m_storage;
  QString m_language;
  State<AsyncValue<PolicyList>> m_value{AsyncValue<PolicyList>::loading()};
  SharedResult<> m_loading = SharedResult<>::completed();
  std::uint64_t m_generation = 0;
};

// The list with the remembered choices around it: the active policy (every
// connection uses it) and the selected one (the editor shows it).
class PolicyProviders : public QObject {
  Q_OBJECT
 public:
  PolicyProviders(AppStorage& storage, QString language, QObject* parent = nullptr);

  PolicyListNotifier& list() { return m_list; }
  State<std::optional<std::int64_t>>& activePolicyId() { return m_activeId; }
  State<std::optional<std::int64_t>>& selectedPolicyId() { return m_selectedId; }
  State<std::optional<std::int64_t>>& activatingPolicyId() { return m_activatingId; }

  // The entry with the active id, else the first; none without a list.
  PolicyRef activePolicy() const;
  // The entry with the selected id, else the first; none without a list.
  PolicyRef selectedPolicy() const;

  SharedResult<> remove(std::int64_t id) { return m_list.remove(id, m_activeId.value()); }

 signals:
  void activeChanged();
  void selectedChanged();

 private:
  static std::optional<std::int64_t> storedId(AppStorage& storage);
  static PolicyRef entryOrFirst(const PolicyList& list, std::optional<std::int64_t> id);

  State<std::optional<std::int64_t>> m_activeId;
  State<std::optional<std::int64_t>> m_selectedId;
  State<std::optional<std::int64_t>> m_activatingId;
  PolicyListNotifier m_list;
};

}  // namespace zelk
