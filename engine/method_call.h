#pragma once

#include <optional>
#include <string>

#include "engine/channel_value.h"

namespace zelk::engine {

// One call on a method channel: the method's name and its arguments value.
struct MethodCall {
  std::string method;
  ChannelValue arguments;
};

// How a call was answered.
struct MethodReply {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  ChannelValue value;                   // success
  std::string code;                     // error
  std::string message;                  // error
  std::optional<ChannelValue> details;  // error

  static MethodReply success(ChannelValue value) { return {Kind::Success, std::move(value), {}, {}, {}}; }
  static MethodReply error(std::string code, std::string message, std::optional<ChannelValue> details = {}) {
    return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
  }
  static MethodReply notImplemented() { return {}; }
};

}  // namespace zelk::engine
