#pragma once

#include <cstdio>
#include <cstring>

#include "bench/bench_mode.h"

namespace zelk::bench {

// The last lines of every benchmark: one per goal, in one format that scripts
// and readers can scan for "met" or "missed". A short run's sizes say nothing
// of the goals: it prints "not judged" instead.
inline const char* verdict(bool met) {
  return shortRun() ? "not judged (short run)" : met ? "met" : "missed";
}

// `op` is one of "<", "<=", ">", ">=".
inline void goalLine(const char* what, double figure, const char* unit, const char* op, double value) {
  const bool orEqual = std::strlen(op) > 1 && op[1] == '=';
  const bool met = op[0] == '<' ? (figure < value || (orEqual && figure == value))
                                : (figure > value || (orEqual && figure == value));
  std::printf("goal %s: %.1f %s (goal %s %g) %s\n", what, figure, unit, op, value, verdict(met));
}

}  // namespace zelk::bench
