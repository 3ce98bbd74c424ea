#pragma once

// A case that needs a tool or a right the machine may lack: on a developer's
// machine it says why and skips; in CI (ZELK_CI=1, set by .ci/run), where
// every such tool is installed (scripts/packages.txt) and the cases run as
// root, the same want fails the case, so that a skip cannot pass CI unseen.
#include <string>

#include <QtGlobal>

#include <gtest/gtest.h>

namespace zelk::test {

inline bool skipsAreFailures() { return qgetenv("ZELK_CI") == "1"; }

}  // namespace zelk::test

#define ZELK_SKIP_OR_FAIL_IN_CI(reason)                                                  \
  do {                                                                                   \
    const std::string zelkWhy = (reason);                                                \
    if (::zelk::test::skipsAreFailures()) FAIL() << zelkWhy << " (ZELK_CI=1: no skips)"; \
    GTEST_SKIP() << zelkWhy;                                                             \
  } while (0)
