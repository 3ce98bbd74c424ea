#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "host/network_power_channel.h"
#include "host/posix/logind_power_backend.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

TEST(LogindPowerBackend, WithoutASystemBusTheRequestFails) {
  // Tests never talk to the machine's real bus.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + test::sandboxRoot().toUtf8() + "/no-bus");
  LogindPowerBackend backend;
  PowerRequestKeeper keeper(backend);
  std::optional<std::uint32_t> code;
  keeper.setNeeded(true, [&](std::uint32_t c) { code = c; });
  EXPECT_EQ(code, static_cast<std::uint32_t>(ECONNREFUSED));
  EXPECT_FALSE(keeper.isHeld());
  code.reset();
  keeper.setNeeded(false, [&](std::uint32_t c) { code = c; });
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace zelk::host::posix
