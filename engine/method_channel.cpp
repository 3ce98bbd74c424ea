#include "engine/method_channel.h"

#include <QtGlobal>

#include "engine/standard_method_codec.h"

namespace zelk::engine {

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : m_messenger(&messenger), m_name(std::move(name)) {}

MethodChannel::~MethodChannel() {
  if (m_hasHandler && !m_messenger.isNull()) m_messenger->setMessageHandler(m_name, {});
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (m_messenger.isNull()) return;
  m_hasHandler = static_cast<bool>(handler);
  if (!handler) {
    m_messenger->setMessageHandler(m_name, {});
    return;
  }
  const std::string channel = m_name;
  m_messenger->setMessageHandler(m_name, [channel, handler = std::move(handler)](
                                             const QByteArray& message, BinaryMessenger::Reply reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeCall(message);
    } catch (const CodecError& e) {
      qWarning("malformed call on %s: %s", channel.c_str(), e.what());
      reply(QByteArray());
      return;
    }
    auto result = std::make_unique<MethodResult>(
        call.method, [reply](MethodReply answer) { reply(StandardMethodCodec::encodeReply(answer)); });
    handler(call, std::move(result));
  });
}

SharedResult<ChannelValue> MethodChannel::invokeMethod(const std::string& method, ChannelValue arguments) {
  SharedResult<ChannelValue> outcome;
  if (m_messenger.isNull()) {
    outcome.fail(std::make_exception_ptr(ChannelNotImplemented(method)));
    return outcome;
  }
  const QByteArray message = StandardMethodCodec::encodeCall({method, std::move(arguments)});
  m_messenger->send(m_name, message, [outcome, method](const QByteArray& bytes) mutable {
    try {
      MethodReply reply = StandardMethodCodec::decodeReply(bytes);
      switch (reply.kind) {
        case MethodReply::Kind::Success:
          outcome.complete(std::move(reply.value));
          break;
        case MethodReply::Kind::Error:
          outcome.fail(std::make_exception_ptr(
              ChannelError(std::move(reply.code), std::move(reply.message), std::move(reply.details))));
          break;
        case MethodReply::Kind::NotImplemented:
          outcome.fail(std::make_exception_ptr(ChannelNotImplemented(method)));
          break;
      }
    } catch (const CodecError& e) {
      outcome.fail(std::make_exception_ptr(ChannelError("invalid_reply", e.what(), std::nullopt)));
    }
  });
  return outcome;
}

}  // namespace zelk::engine
