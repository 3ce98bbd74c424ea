#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/posix/termination_signals.h"

namespace zelk::host::posix {
namespace {

TEST(TerminationSignals, FirstSignalWaitsForTheEventLoopSecondEndsAtOnce) {
  const struct {
    int signal;
    const char* description;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupted"}, {SIGHUP, "hung up"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each case in a child of its own: the handler remembers the first signal.
    EXPECT_EXIT(
        {
          if (!TerminationSignals::install()) _exit(2);
          if (TerminationSignals::take() != 0) _exit(3);
          raise(c.signal);
          // The first signal only reaches the pipe: the process goes on.
          if (TerminationSignals::take() != c.signal) _exit(4);
          if (std::string(TerminationSignals::describe(c.signal)) != c.description) _exit(5);
          raise(c.signal);
          _exit(6);
        },
        ::testing::ExitedWithCode(128 + c.signal), "");
  }
}

}  // namespace
}  // namespace zelk::host::posix
