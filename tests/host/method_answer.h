#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "engine/method_result.h"

namespace zelk::host {

// Calls a channel handler directly and returns how it answered.
template <typename Handler>
engine::MethodReply answer(Handler&& handler, engine::MethodCall call) {
  std::optional<engine::MethodReply> reply;
  handler(call, std::make_unique<engine::MethodResult>(call.method,
                                                       [&](engine::MethodReply r) { reply = std::move(r); }));
  EXPECT_TRUE(reply.has_value()) << call.method << " was not answered";
  return reply.value_or(engine::MethodReply::notImplemented());
}

}  // namespace zelk::host
