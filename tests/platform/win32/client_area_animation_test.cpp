#include "platform/win32/client_area_animation.h"

#include <gtest/gtest.h>

namespace zelk::win32 {
namespace {

// The choice is changed for this session only and put back afterwards.
TEST(ClientAreaAnimationTest, ReadsTheSessionsChoice) {
  const std::optional<bool> before = clientAreaAnimation();
  ASSERT_TRUE(before.has_value());
  for (const bool animated : {false, true}) {
    SCOPED_TRACE(animated);
    ASSERT_TRUE(setClientAreaAnimation(animated));
    EXPECT_EQ(clientAreaAnimation(), animated);
  }
  setClientAreaAnimation(*before);
}

}  // namespace
}  // namespace zelk::win32
