#pragma once

#include <vector>

#include <QObject>

#include "core/base/serial_chain.h"
#include "core/base/state.h"
#include "features/process_rules/services/process_rules_service.h"

namespace zelk {

class AppStorage;

// The master switch of per-application routing ("process_rules_enabled").
class ProcessRoutingEnabledNotifier : public QObject {
  Q_OBJECT
 public:
  ProcessRoutingEnabledNotifier(AppStorage& storage, ProcessRulesService& service, QObject* parent = nullptr);

  bool value() const { return m_state.value(); }
  StateNotifier& state() { return m_state; }
  // Enabling needs at least one stored or listed rule (`hasRules`); else a
  // StateError and nothing is stored.
  SharedResult<> setEnabled(bool enabled, bool hasRules);

 private:
  QCoro::Task<> doSet(bool enabled, bool hasRules);

  AppStorage& m_storage;
  State<bool> m_state{false};
};

// The ordered list of per-application rules. Operations run one after
// another, each from the list the one before it left, so a quick second edit
// never drops the first.
class ProcessRulesNotifier : public QObject {
  Q_OBJECT
 public:
  ProcessRulesNotifier(ProcessRulesService& service, ProcessRoutingEnabledNotifier& enabled,
                       QObject* parent = nullptr);

  const std::vector<ProcessRule>& value() const { return m_state.value(); }
  StateNotifier& state() { return m_state; }

  // addBatch and update refuse a rule whose value would break its core line
  // (ProcessRule::validationError) with a FormatError, before anything changes.
  SharedResult<> addBatch(std::vector<ProcessRule> rules);
  SharedResult<> update(ProcessRule rule);
  SharedResult<> remove(QString id);
  SharedResult<> toggleEnabled(QString id);
  SharedResult<> reorder(int oldIndex, int newIndex);

  // Completes when every operation queued so far has ended.
  SharedResult<> idle() const { return m_chain.idle(); }

 private:
  using Change = std::function<std::vector<ProcessRule>(std::vector<ProcessRule>)>;
  SharedResult<> enqueue(Change change);
  QCoro::Task<> persist(std::vector<ProcessRule> next);

  ProcessRulesService& m_service;
  ProcessRoutingEnabledNotifier& m_enabled;
  State<std::vector<ProcessRule>> m_state;
  SerialChain m_chain;
};

// The per-application rule holders of one container.
class ProcessRulesState : public QObject {
  Q_OBJECT
 public:
  ProcessRulesState(ProcessRulesCache& cache, AppStorage& storage, ProcessRulesService::PushLines push,
                    QObject* parent = nullptr);

  ProcessRulesService& service() { return m_service; }
  ProcessRoutingEnabledNotifier& enabled() { return m_enabled; }
  ProcessRulesNotifier& rules() { return m_rules; }
  // The switch as the page uses it: enabling needs a rule in the list.
  SharedResult<> setEnabled(bool enabled) { return m_enabled.setEnabled(enabled, !m_rules.value().empty()); }

 private:
  ProcessRulesService m_service;
  ProcessRoutingEnabledNotifier m_enabled;
  ProcessRulesNotifier m_rules;
};

}  // namespace zelk
