#pragma once

#include <cstdio>

namespace zelk::bench {

// The last lines of every benchmark: one per goal, in one format that scripts
// and readers can scan for "met" or "missed".
inline void goalLine(const char* what, double figure, const char* unit, const char* op, double value) {
  const bool met = op[0] == '<' ? figure < value : figure > value;
  std::printf("goal %s: %.1f %s (goal %s %g) %s\n", what, figure, unit, op, value, met ? "met" : "missed");
}

}  // namespace zelk::bench
