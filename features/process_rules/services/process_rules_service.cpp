#include "features/process_rules/services/process_rules_service.h"

#include <algorithm>

#include "core/storage/box_frame.h"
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
  try {
    // Kept between stores, so that its memory is not fresh each time.
    m_list.clear();
    BoxFrame::beginList(m_list, rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ProcessRule& rule = rules[i];
      auto kept = m_encoded.find(rule.id);
      if (kept == m_encoded.end()) {
        kept = m_encoded.emplace(rule.id, encode(rule)).first;
      } else if (!(kept->second.rule == rule.copyWith({.order = kept->second.rule.order}))) {
        // Changed, or another rule with the same id: those two take turns.
        kept->second = encode(rule);
      }
      m_list += kept->second.bytes;
      m_list += BoxFrame::encodeValue(BoxValue(std::int64_t(i)));
    }
    // Rules that left the list are forgotten once they could make up half.
    if (m_encoded.size() > 2 * rules.size() + 64) {
      std::unordered_map<QString, EncodedRule> current;
      for (const ProcessRule& rule : rules) {
        if (auto node = m_encoded.extract(rule.id)) current.insert(std::move(node));
      }
      m_encoded = std::move(current);
    }
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
  return m_cache.writeEncodedRules(m_list);
}

ProcessRulesService::EncodedRule ProcessRulesService::encode(const ProcessRule& rule) {
  std::string bytes = BoxFrame::encodeValue(storedRule(rule, 0));
  const std::string order = BoxFrame::encodeValue(BoxValue(std::int64_t(0)));
  if (!bytes.ends_with(order)) throw std::logic_error("a stored rule no longer ends with its order");
  bytes.resize(bytes.size() - order.size());
  return {rule, std::move(bytes)};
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
  std::exception_ptr refused;
  try {
    QCoro::Task<> pushing = push(std::move(lines));
    co_await pushing;
    co_return true;
  } catch (const ProcessRulesPushRefused&) {
    refused = std::current_exception();
  } catch (...) {
    co_return false;
  }
  std::rethrow_exception(refused);
}
}  // namespace

SharedResult<bool> ProcessRulesService::tryPushToMihomo(const std::vector<ProcessRule>& rules) {
  if (!m_push) return SharedResult<bool>::completed(false);
  return SharedResult<bool>::run(pushQuietly(m_push, toMihomoLines(rules)));
}

}  // namespace zelk
