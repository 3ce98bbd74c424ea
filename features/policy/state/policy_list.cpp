#include "features/policy/state/policy_list.h"

#include <algorithm>

#include <QPointer>

#include "core/base/error_text.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_i18n.h"
#include "core/storage/app_storage.h"
#include "core/text/format_error.h"
#include "core/base/state_error.h"

namespace zelk {

namespace {

Rule builtinRule(RuleType type, const char* value, RuleAction action) {
  return Rule(type, QString::fromUtf8(value), action);
}

Policy builtin(std::int64_t id, const QString& language, const char* nameEn, const char* nameZh,
               const char* descEn, const char* descZh, const char* emoji, std::vector<Rule> rules) {
  Policy policy;
  policy.id = id;
  policy.name = AppI18n::pick(QString::fromUtf8(nameEn), language, QString::fromUtf8(nameZh));
  policy.description = AppI18n::pick(QString::fromUtf8(descEn), language, QString::fromUtf8(descZh));
  policy.emoji = QString::fromUtf8(emoji);
  policy.isBuiltin = true;
  policy.rules = std::move(rules);
  return policy;
}

// The maps of a stored list; a value that is no list holds none.
std::vector<nlohmann::ordered_json> storedMaps(const AppStorage& storage, const char* key) {
  std::vector<nlohmann::ordered_json> maps;
  const auto stored = storage.get<BoxValue>(QString::fromLatin1(key));
  if (!stored || !stored->isList()) return maps;
  for (const BoxValue& element : stored->mapElements())
    maps.push_back(element.toJson(BoxValue::JsonForm::Plain));
  return maps;
}

PolicyList withEntries(const PolicyList& list, std::int64_t id, const PolicyRef& replacement,
                       bool builtinOnly) {
  PolicyList next = list;
  for (PolicyRef& entry : next) {
    if (entry->id == id && (!builtinOnly || entry->isBuiltin)) entry = replacement;
  }
  return next;
}

}  // namespace

std::vector<Policy> builtinPoliciesForLanguage(const QString& language) {
  std::vector<Policy> list;
  list.push_back(builtin(1, language, "Smart Routing", "智能分流",
                         "Direct for LAN and China, proxy everything else.",
                         "局域网和中国流量直连，其他流量走代理。", "\u26A1",
                         {builtinRule(RuleType::geosite, "private", RuleAction::direct),
                          builtinRule(RuleType::geosite, "cn", RuleAction::direct),
                          builtinRule(RuleType::geoip, "private,cn", RuleAction::direct),
                          builtinRule(RuleType::match, "", RuleAction::proxy)}));
  list.push_back(builtin(2, language, "Global Proxy", "全局代理",
                         "Route all traffic through the selected node.", "所有流量均通过当前节点。",
                         "\U0001F310", {builtinRule(RuleType::match, "", RuleAction::proxy)}));
  list.push_back(builtin(3, language, "Blocked Sites", "被墙代理",
                         "Proxy GFW-listed domains and connect directly otherwise.",
                         "GFW 分类域名走代理，其余流量直连。", "\U0001F6E1",
                         {builtinRule(RuleType::geosite, "gfw", RuleAction::proxy),
                          builtinRule(RuleType::match, "", RuleAction::direct)}));
  list.push_back(builtin(4, language, "Direct", "全局直连", "Temporarily bypass all proxy rules.",
                         "临时关闭所有代理规则。", "\u25CB",
                         {builtinRule(RuleType::match, "", RuleAction::direct)}));
  return list;
}

PolicyListNotifier::PolicyListNotifier(AppStorage& storage, QString language, QObject* parent)
    : QObject(parent), m_storage(storage), m_language(std::move(language)) {
  reload();
}

PolicyList PolicyListNotifier::current() const { return value().hasData() ? value().value() : PolicyList{}; }

void PolicyListNotifier::setLanguage(const QString& language) {
  if (language == m_language) return;
  m_language = language;
  reload();
}

void PolicyListNotifier::reload() {
  const std::uint64_t generation = ++m_generation;
  SharedResult<> finished;
  m_loading = finished;
  SharedResult<>::run(load(generation, m_language)).onDone([finished]() mutable { finished.complete(); });
}

std::vector<Policy> PolicyListNotifier::readCustom() const {
  std::vector<Policy> custom;
  for (const auto& map : storedMaps(m_storage, kCustomKey)) {
    Policy policy = Policy::fromJson(map);
    if (!policy.isBuiltin) custom.push_back(std::move(policy));
  }
  return custom;
}

std::vector<Policy> PolicyListNotifier::readOverrides() const {
  std::vector<Policy> edits;
  for (const auto& map : storedMaps(m_storage, kOverridesKey)) {
    Policy policy = Policy::fromJson(map);
    if (!policy.isBuiltin || !policy.id) continue;
    auto same = std::find_if(edits.begin(), edits.end(), [&](const Policy& p) { return p.id == policy.id; });
    if (same != edits.end()) {
      *same = std::move(policy);
    } else {
      edits.push_back(std::move(policy));
    }
  }
  return edits;
}

SharedResult<> PolicyListNotifier::writePolicies(const char* key, const std::vector<Policy>& policies) {
  BoxList list;
  for (const Policy& policy : policies) list.push_back(BoxValue::fromJson(policy.toJson()));
  return m_storage.box().put(key, BoxValue(std::move(list)));
}

QCoro::Task<> PolicyListNotifier::load(std::uint64_t generation, QString language) {
  QPointer<PolicyListNotifier> self(this);
  try {
    const std::vector<Policy> edits = readOverrides();
    PolicyList list;
    for (Policy& policy : builtinPoliciesForLanguage(language)) {
      auto edit =
          std::find_if(edits.begin(), edits.end(), [&](const Policy& p) { return p.id == policy.id; });
      list.push_back(std::make_shared<const Policy>(edit != edits.end() ? *edit : std::move(policy)));
    }
    for (Policy& policy : readCustom()) list.push_back(std::make_shared<const Policy>(std::move(policy)));
    const std::optional<std::int64_t> last = m_storage.lastPolicyId();
    const bool known =
        last && std::any_of(list.begin(), list.end(), [&](const PolicyRef& p) { return p->id == last; });
    if (!known) {
      SharedResult<> write = m_storage.setLastPolicyId(list.front()->id);
      co_await write;
      if (self.isNull()) co_return;
    }
    if (generation == m_generation) m_value.set(AsyncValue<PolicyList>::data(std::move(list)));
  } catch (...) {
    if (self.isNull()) co_return;
    if (generation == m_generation)
      m_value.set(AsyncValue<PolicyList>::error(errorText(std::current_exception())));
  }
}

SharedResult<PolicyRef> PolicyListNotifier::save(Policy policy) {
  return SharedResult<PolicyRef>::run(doSave(std::move(policy)));
}

QCoro::Task<PolicyRef> PolicyListNotifier::doSave(Policy policy) {
  QPointer<PolicyListNotifier> self(this);
  SharedResult<> pending = m_loading;
  co_await pending;
  if (self.isNull()) throw std::runtime_error("policy list closed");
  if (policy.isBuiltin) {
    const PolicyList list = current();
    const bool known = policy.id && std::any_of(list.begin(), list.end(), [&](const PolicyRef& p) {
                         return p->isBuiltin && p->id == policy.id;
                       });
    if (!known) throw FormatError("Unknown built-in policy");
    std::vector<Policy> edits = readOverrides();
    auto same = std::find_if(edits.begin(), edits.end(), [&](const Policy& p) { return p.id == policy.id; });
    if (same != edits.end()) {
      *same = policy;
    } else {
      edits.push_back(policy);
    }
    SharedResult<> write = writePolicies(kOverridesKey, edits);
    co_await write;
    if (self.isNull()) throw std::runtime_error("policy list closed");
    PolicyRef saved = std::make_shared<const Policy>(std::move(policy));
    m_value.set(AsyncValue<PolicyList>::data(withEntries(current(), *saved->id, saved, true)));
    co_return saved;
  }
  std::vector<Policy> custom = readCustom();
  const bool wasNew = !policy.id.has_value();
  std::int64_t id = 0;
  if (wasNew) {
    std::int64_t largest = 1000;
    for (const Policy& p : custom) largest = std::max(largest, p.id.value_or(0));
    id = largest + 1;
  } else {
    id = *policy.id;
  }
  PolicyRef saved = std::make_shared<const Policy>(policy.copyWith({.id = id, .isBuiltin = false}));
  auto same = std::find_if(custom.begin(), custom.end(), [&](const Policy& p) { return p.id == id; });
  if (same != custom.end()) {
    *same = *saved;
  } else {
    custom.push_back(*saved);
  }
  SharedResult<> write = writePolicies(kCustomKey, custom);
  co_await write;
  if (self.isNull()) throw std::runtime_error("policy list closed");
  PolicyList list = current();
  if (wasNew) {
    list.push_back(saved);
  } else {
    list = withEntries(list, id, saved, false);
  }
  m_value.set(AsyncValue<PolicyList>::data(std::move(list)));
  co_return saved;
}

SharedResult<> PolicyListNotifier::remove(std::int64_t id, std::optional<std::int64_t> activeId) {
  return SharedResult<>::run(doRemove(id, activeId));
}

QCoro::Task<> PolicyListNotifier::doRemove(std::int64_t id, std::optional<std::int64_t> activeId) {
  QPointer<PolicyListNotifier> self(this);
  SharedResult<> pending = m_loading;
  co_await pending;
  if (self.isNull()) co_return;
  const PolicyList list = current();
  if (std::any_of(list.begin(), list.end(), [&](const PolicyRef& p) { return p->isBuiltin && p->id == id; }))
    throw FormatError("Built-in policies cannot be deleted");
  std::optional<std::int64_t> effective;
  if (std::any_of(list.begin(), list.end(),
                  [&](const PolicyRef& p) { return activeId && p->id == activeId; })) {
    effective = activeId;
  } else if (!list.empty()) {
    effective = list.front()->id;
  }
  if (effective == id) throw StateError(DesktopI18n::key(QStringLiteral("policy.switchBeforeDelete")));
  std::vector<Policy> custom = readCustom();
  std::erase_if(custom, [&](const Policy& p) { return p.id == id; });
  SharedResult<> write = writePolicies(kCustomKey, custom);
  co_await write;
  if (self.isNull()) co_return;
  PolicyList next = current();
  std::erase_if(next, [&](const PolicyRef& p) { return p->id == id; });
  m_value.set(AsyncValue<PolicyList>::data(std::move(next)));
}

SharedResult<> PolicyListNotifier::restoreBuiltins() { return SharedResult<>::run(doRestore()); }

QCoro::Task<> PolicyListNotifier::doRestore() {
  QPointer<PolicyListNotifier> self(this);
  SharedResult<> pending = m_loading;
  co_await pending;
  if (self.isNull()) co_return;
  SharedResult<> write = writePolicies(kOverridesKey, {});
  co_await write;
  if (self.isNull()) co_return;
  PolicyList list;
  for (Policy& policy : builtinPoliciesForLanguage(m_language))
    list.push_back(std::make_shared<const Policy>(std::move(policy)));
  for (Policy& policy : readCustom()) list.push_back(std::make_shared<const Policy>(std::move(policy)));
  m_value.set(AsyncValue<PolicyList>::data(std::move(list)));
}

PolicyProviders::PolicyProviders(AppStorage& storage, QString language, QObject* parent)
    : QObject(parent),
      m_activeId(storedId(storage)),
      m_selectedId(storedId(storage)),
      m_list(storage, std::move(language)) {
  connect(&m_list.state(), &StateNotifier::changed, this, &PolicyProviders::activeChanged);
  connect(&m_list.state(), &StateNotifier::changed, this, &PolicyProviders::selectedChanged);
  connect(&m_activeId, &StateNotifier::changed, this, &PolicyProviders::activeChanged);
  connect(&m_selectedId, &StateNotifier::changed, this, &PolicyProviders::selectedChanged);
}

std::optional<std::int64_t> PolicyProviders::storedId(AppStorage& storage) {
  // A stored value of another kind fails the list's load, which reports it;
  // the remembered choice then simply starts empty.
  try {
    return storage.lastPolicyId();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PolicyRef PolicyProviders::entryOrFirst(const PolicyList& list, std::optional<std::int64_t> id) {
  if (list.empty()) return nullptr;
  if (id) {
    for (const PolicyRef& policy : list) {
      if (policy->id == id) return policy;
    }
  }
  return list.front();
}

PolicyRef PolicyProviders::activePolicy() const { return entryOrFirst(m_list.current(), m_activeId.value()); }

PolicyRef PolicyProviders::selectedPolicy() const {
  return entryOrFirst(m_list.current(), m_selectedId.value());
}

}  // namespace zelk
