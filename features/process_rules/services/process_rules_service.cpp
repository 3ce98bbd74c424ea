#include "features/process_rules/services/process_rules_service.h"

#include <algorithm>

#include "core/storage/process_rules_cache.h"

namespace zelk {

ProcessRulesService::ProcessRulesService(ProcessRulesCache& cache, PushLines push)
    : m_cache(cache), m_push(std::move(push)) {}

std::vector<ProcessRule> ProcessRulesService::loadRules() const {
  std::vector<ProcessRule> rules;
  for (const BoxValue& map : m_cache.readRawRules()) {
    try {
      rules.push_back(ProcessRule::fromJson(map.toJson(BoxValue::JsonForm::Plain)));
    } catch (const std::exception&) {
      // skipped: see the declaration
    }
  }
  std::stable_sort(rules.begin(), rules.end(),
                   [](const ProcessRule& a, const ProcessRule& b) { return a.order < b.order; });
  return rules;
}

SharedResult<> ProcessRulesService::saveRules(const std::vector<ProcessRule>& rules) {
  std::vector<BoxValue> maps;
  maps.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) maps.push_back(storedRule(rules[i], std::int64_t(i)));
  return m_cache.writeRawRules(std::move(maps));
}

BoxValue ProcessRulesService::storedRule(const ProcessRule& rule, std::int64_t order) {
  BoxMap entries;
  entries.reserve(10);
  const auto add = [&entries](const char* key, BoxValue value) {
    entries.push_back({BoxValue(key), std::move(value)});
  };
  add("id", rule.id);
  add("app_name", rule.appName);
  add("match_type", key(rule.matchType));
  add("match_value", rule.matchValue);
  add("action", process_rules::key(rule.action));
  if (rule.targetProxy) add("target_proxy", *rule.targetProxy);
  if (rule.iconPath) add("icon_path", *rule.iconPath);
  if (rule.executablePath) add("executable_path", *rule.executablePath);
  add("enabled", rule.enabled);
  add("order", order);
  return BoxValue(std::move(entries));
}

QStringList ProcessRulesService::toMihomoLines(const std::vector<ProcessRule>& rules) {
  QStringList lines;
  for (const ProcessRule& rule : rules) {
    if (!rule.enabled || rule.matchValue.trimmed().isEmpty() || rule.validationError()) continue;
    lines << rule.toMihomoLine();
  }
  return lines;
}

namespace {
QCoro::Task<bool> pushQuietly(ProcessRulesService::PushLines push, QStringList lines) {
  try {
    QCoro::Task<> pushing = push(std::move(lines));
    co_await pushing;
    co_return true;
  } catch (...) {
    co_return false;
  }
}
}  // namespace

SharedResult<bool> ProcessRulesService::tryPushToMihomo(const std::vector<ProcessRule>& rules) {
  if (!m_push) return SharedResult<bool>::completed(false);
  return SharedResult<bool>::run(pushQuietly(m_push, toMihomoLines(rules)));
}

}  // namespace zelk
