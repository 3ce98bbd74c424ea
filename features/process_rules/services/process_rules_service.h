#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "core/storage/box_value.h"
#include "features/process_rules/models/process_rule.h"

namespace zelk {

class ProcessRulesCache;

// A push the running core refused: it runs on with the rules it had. Unlike
// a push without a running core, the user hears of it.
class ProcessRulesPushRefused : public std::runtime_error {
 public:
  explicit ProcessRulesPushRefused(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The stored per-application rules and their way into a running core.
class ProcessRulesService {
 public:
  // Replaces the per-application lines of the running core (the core
  // supervisor's live update); fails when there is no core to update, with a
  // ProcessRulesPushRefused when the core refused the lines.
  using PushLines = std::function<QCoro::Task<>(QStringList lines)>;

  ProcessRulesService(ProcessRulesCache& cache, PushLines push);
  // The way into the running core from now on.
  void setPush(PushLines push) { m_push = std::move(push); }

  // Sorted by their stored order. A stored map that cannot be read (a member
  // of the wrong kind) is left out rather than hiding every other rule.
  std::vector<ProcessRule> loadRules() const;
  // Stores the list with each rule's order set to its position. Each rule's
  // map is encoded once and kept until the rule changes, so that storing a
  // new order of thousands of rules only puts their bytes together.
  SharedResult<> saveRules(const std::vector<ProcessRule>& rules);
  // The stored map of `rule` at `order`: what ProcessRule::toJson gives (the
  // same keys, order and kinds), built without a JSON document, since every
  // change of the list stores each of its rules again.
  static BoxValue storedRule(const ProcessRule& rule, std::int64_t order);
  // The lines of the enabled rules whose value is not blank, in list order.
  // A stored rule whose value would break its line is left out, as the
  // configuration document leaves it out.
  static QStringList toMihomoLines(const std::vector<ProcessRule>& rules);
  // True when the running core took the lines, false when there was none to
  // take them; fails only with ProcessRulesPushRefused.
  SharedResult<bool> tryPushToMihomo(const std::vector<ProcessRule>& rules);

 private:
  // A rule as last stored and its encoded map up to the value of "order",
  // the last entry (the only one that follows the rule's place).
  struct EncodedRule {
    ProcessRule rule;
    std::string bytes;
  };
  static EncodedRule encode(const ProcessRule& rule);

  ProcessRulesCache& m_cache;
  PushLines m_push;
  std::unordered_map<QString, EncodedRule> m_encoded;  // by rule id
  std::string m_list;                                  // the last list stored
};

}  // namespace zelk
