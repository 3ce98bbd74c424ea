#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QPointer>

#include "core/base/shared_result.h"
#include "engine/binary_messenger.h"
#include "engine/method_call.h"
#include "engine/method_result.h"

namespace zelk::engine {

// The other side answered a call with an error.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(std::string code, std::string message, std::optional<ChannelValue> details)
      : std::runtime_error(code + ": " + message),
        m_code(std::move(code)),
        m_message(std::move(message)),
        m_details(std::move(details)) {}
  const std::string& code() const { return m_code; }
  const std::string& message() const { return m_message; }
  const std::optional<ChannelValue>& details() const { return m_details; }

 private:
  std::string m_code;
  std::string m_message;
  std::optional<ChannelValue> m_details;
};

// Nothing on the other side handles the method (or the channel).
class ChannelNotImplemented : public std::runtime_error {
 public:
  explicit ChannelNotImplemented(const std::string& method)
      : std::runtime_error("method not implemented: " + method) {}
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// A named channel of method calls over a messenger, in the standard method
// codec. Calls and handlers run on the event loop of the messenger's thread.
// Destroying the channel removes its handler.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return m_name; }

  // Installs (or with an empty handler removes) the handler of incoming calls.
  // A call whose result the handler drops unanswered is "not implemented".
  void setMethodCallHandler(MethodCallHandler handler);

  // Calls a method on the other side. The result fails with ChannelError for an
  // error answer and ChannelNotImplemented when nothing handles the method.
  SharedResult<ChannelValue> invokeMethod(const std::string& method, ChannelValue arguments = {});

 private:
  QPointer<BinaryMessenger> m_messenger;
  std::string m_name;
  bool m_hasHandler = false;
};

}  // namespace zelk::engine
