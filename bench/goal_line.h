#pragma once

#include <cstdio>

#include "bench/bench_mode.h"

namespace zelk::bench {

// The last lines of every benchmark: one per goal, in one format that scripts
// and readers can scan for "met" or "missed". A short run's sizes say nothing
// of the goals: it prints "not judged" instead.
inline const char* verdict(bool met) {
  return shortRun() ? "not judged (short run)" : met ? "met" : "missed";
}

inline void goalLine(const char* what, double figure, const char* unit, const char* op, double value) {
  const bool met = op[0] == '<' ? figure < value : figure > value;
  std::printf("goal %s: %.1f %s (goal %s %g) %s\n", what, figure, unit, op, value, verdict(met));
}

}  // namespace zelk::bench
