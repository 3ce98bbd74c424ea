/*
 * Finds the rules of a policy that cannot go to the core and words the reason for each.
 * policyRuleProblems collects them all, naming each through describeRule, while checkPolicyForCore
 * throws for just the first.
 */
#include "features/policy/models/policy_check.h"

#include "core/text/format_error.h"

namespace zelk {

QString describeRule(int position, const Rule& rule) {
  QString text = QStringLiteral("Rule %1 (%2").arg(position).arg(label(rule.type));
  const QString value = rule.value.trimmed();
  // A blank value leaves out the quotes, as in "Rule 2 (Process)"; a long one is cut to 80
  // characters to keep the message short.
  if (!value.isEmpty()) text += QStringLiteral(" \"") + value.left(80) + QLatin1Char('"');
  return text + QLatin1Char(')');
}

std::vector<RuleProblem> policyRuleProblems(const Policy& policy) {
  std::vector<RuleProblem> problems;
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    const Rule& rule = policy.rules[i];
    if (rule.type == RuleType::match) continue;
    if (auto error = rule.validationError()) {
      // Skipped match rules still count, so the position is that in the whole policy.
      const int position = static_cast<int>(i) + 1;
      problems.push_back({position, describeRule(position, rule) + QStringLiteral(": ") + *error});
    }
  }
  return problems;
}

void checkPolicyForCore(const Policy& policy) {
  // Checked first, so an oversized policy is refused without validating its rules.
  if (policy.ruleCount() > kMaxPolicyRules) {
    throw FormatError(QStringLiteral("A policy may hold at most %1 rules (this one has %2)"
                                     " / 一个策略最多 %1 条规则（此策略有 %2 条）")
                          .arg(kMaxPolicyRules)
                          .arg(policy.ruleCount())
                          .toStdString());
  }
  const std::vector<RuleProblem> problems = policyRuleProblems(policy);
  if (!problems.empty()) throw FormatError(problems.front().message.toStdString());
}

}  // namespace zelk
