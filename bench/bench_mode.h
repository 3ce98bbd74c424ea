#pragma once

#include <cstdlib>
#include <cstring>

namespace zelk::bench {

// ZELK_BENCH_SHORT=1: the run CI makes of every benchmark (ctest label
// "bench"). Sizes are small, so a benchmark that no longer runs fails there
// and not first in someone's hands; its figures and goals are printed but
// judge nothing, only its checks of correctness decide the exit code.
inline bool shortRun() {
  const char* value = std::getenv("ZELK_BENCH_SHORT");
  return value && std::strcmp(value, "1") == 0;
}

// `full` for a measuring run, `small` for the short one.
template <typename T>
T sized(T full, T small) {
  return shortRun() ? small : full;
}

}  // namespace zelk::bench
