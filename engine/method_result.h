#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/method_call.h"

namespace zelk::engine {

// The answer to one incoming call. It is answered exactly once: a second
// answer is ignored with a warning, and a result dropped without an answer
// answers "not implemented" so the caller never waits forever.
class MethodResult {
 public:
  using Sink = std::function<void(MethodReply)>;

  MethodResult(std::string method, Sink sink);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void success(ChannelValue value = {});
  void error(std::string code, std::string message, std::optional<ChannelValue> details = std::nullopt);
  void notImplemented();

  bool isAnswered() const { return m_answered; }

 private:
  void answer(MethodReply reply);

  std::string m_method;
  Sink m_sink;
  bool m_answered = false;
};

}  // namespace zelk::engine
