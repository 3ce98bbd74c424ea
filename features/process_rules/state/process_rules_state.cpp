#include "features/process_rules/state/process_rules_state.h"

#include <QPointer>

#include "core/base/state_error.h"
#include "core/i18n/desktop_i18n.h"
#include "core/storage/app_storage.h"
#include "core/text/format_error.h"

namespace zelk {

namespace {

bool storedEnabled(AppStorage& storage) {
  try {
    return storage.processRulesEnabled();
  } catch (const std::exception&) {
    return false;  // a value of another kind means off
  }
}

void refuseBroken(const ProcessRule& rule) {
  if (auto problem = rule.validationError()) throw FormatError(problem->toStdString());
}

}  // namespace

ProcessRoutingEnabledNotifier::ProcessRoutingEnabledNotifier(AppStorage& storage,
                                                             ProcessRulesService& service, QObject* parent)
    : QObject(parent), m_storage(storage) {
  const bool hasRules = !service.loadRules().empty();
  const bool stored = storedEnabled(storage);
  // A switch left on without rules is written back as off; nobody waits for it.
  if (stored && !hasRules) m_storage.setProcessRulesEnabled(false);
  m_state.set(stored && hasRules);
}

SharedResult<> ProcessRoutingEnabledNotifier::setEnabled(bool enabled, bool hasRules) {
  return SharedResult<>::run(doSet(enabled, hasRules));
}

QCoro::Task<> ProcessRoutingEnabledNotifier::doSet(bool enabled, bool hasRules) {
  if (enabled && !hasRules) throw StateError(DesktopI18n::key(QStringLiteral("processRules.requireRule")));
  QPointer<ProcessRoutingEnabledNotifier> self(this);
  SharedResult<> write = m_storage.setProcessRulesEnabled(enabled);
  co_await write;
  if (self.isNull()) co_return;
  m_state.set(enabled);
}

ProcessRulesNotifier::ProcessRulesNotifier(ProcessRulesService& service,
                                           ProcessRoutingEnabledNotifier& enabled, QObject* parent)
    : QObject(parent), m_service(service), m_enabled(enabled), m_state(service.loadRules()) {}

SharedResult<> ProcessRulesNotifier::enqueue(Change change) {
  QPointer<ProcessRulesNotifier> self(this);
  return m_chain.run([self, change = std::move(change)]() -> QCoro::Task<> {
    if (self.isNull()) co_return;
    std::vector<ProcessRule> next = change(self->value());
    QCoro::Task<> persisting = self->persist(std::move(next));
    co_await persisting;
  });
}

SharedResult<> ProcessRulesNotifier::addBatch(std::vector<ProcessRule> rules) {
  try {
    for (const ProcessRule& rule : rules) refuseBroken(rule);
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
  if (rules.empty()) return SharedResult<>::completed();
  return enqueue([rules = std::move(rules)](std::vector<ProcessRule> list) {
    list.insert(list.end(), rules.begin(), rules.end());
    return list;
  });
}

SharedResult<> ProcessRulesNotifier::update(ProcessRule rule) {
  try {
    refuseBroken(rule);
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
  return enqueue([rule = std::move(rule)](std::vector<ProcessRule> list) {
    for (ProcessRule& entry : list) {
      if (entry.id == rule.id) {
        entry = rule;
        break;
      }
    }
    return list;
  });
}

SharedResult<> ProcessRulesNotifier::remove(QString id) {
  return enqueue([id = std::move(id)](std::vector<ProcessRule> list) {
    std::erase_if(list, [&](const ProcessRule& r) { return r.id == id; });
    return list;
  });
}

SharedResult<> ProcessRulesNotifier::toggleEnabled(QString id) {
  return enqueue([id = std::move(id)](std::vector<ProcessRule> list) {
    for (ProcessRule& entry : list) {
      if (entry.id == id) entry = entry.copyWith({.enabled = !entry.enabled});
    }
    return list;
  });
}

SharedResult<> ProcessRulesNotifier::reorder(int oldIndex, int newIndex) {
  return enqueue([oldIndex, newIndex](std::vector<ProcessRule> list) {
    const int count = static_cast<int>(list.size());
    // A stale drag report outside the list changes nothing (it is still stored).
    if (oldIndex < 0 || oldIndex >= count || newIndex < 0 || newIndex > count) return list;
    ProcessRule moved = list[static_cast<std::size_t>(oldIndex)];
    list.erase(list.begin() + oldIndex);
    list.insert(list.begin() + (oldIndex < newIndex ? newIndex - 1 : newIndex), std::move(moved));
    return list;
  });
}

QCoro::Task<> ProcessRulesNotifier::persist(std::vector<ProcessRule> next) {
  QPointer<ProcessRulesNotifier> self(this);
  const bool wasOn = m_enabled.value();
  SharedResult<> saving = m_service.saveRules(next);
  co_await saving;
  if (self.isNull()) co_return;
  for (std::size_t i = 0; i < next.size(); ++i)
    next[i] = next[i].copyWith({.order = static_cast<std::int64_t>(i)});
  m_state.set(next);
  if (next.empty()) {
    SharedResult<> off = m_enabled.setEnabled(false, false);
    co_await off;
    if (self.isNull()) co_return;
  }
  if (wasOn) {
    // Stored either way; a refusal of the running core reaches the caller.
    SharedResult<bool> pushed = m_service.tryPushToMihomo(next);
    co_await pushed;
  }
}

ProcessRulesState::ProcessRulesState(ProcessRulesCache& cache, AppStorage& storage,
                                     ProcessRulesService::PushLines push, QObject* parent)
    : QObject(parent),
      m_service(cache, std::move(push)),
      m_enabled(storage, m_service),
      m_rules(m_service, m_enabled) {}

}  // namespace zelk
