#pragma once

#include <vector>

#include <QString>

#include "features/policy/models/policy.h"

namespace zelk {

// More rules than this are refused where a policy comes in: every save
// writes and every connect sends them all, and the page shows one row each.
inline constexpr int kMaxPolicyRules = 10000;

// One rule the core would refuse: its position (1 for the first) and why.
struct RuleProblem {
  int position = 0;
  QString message;  // names the rule and gives the reason
};

// "Rule 3 (IP \"not-an-ip\")": names a rule by its position (1 for the first).
QString describeRule(int position, const Rule& rule);

// Every rule of the policy the core would refuse (Rule::validationError),
// in order; match rules carry no value that reaches a line.
std::vector<RuleProblem> policyRuleProblems(const Policy& policy);

// Refuses (FormatError) a policy the core would not take whole: more than
// kMaxPolicyRules rules, or a rule it refuses, named with its reason.
void checkPolicyForCore(const Policy& policy);

}  // namespace zelk
