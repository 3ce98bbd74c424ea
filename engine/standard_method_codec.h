#pragma once

#include <string>
#include <string_view>

#include "engine/method_call.h"
#include "engine/standard_message_codec.h"

namespace zelk::engine {

// Method calls and replies in the standard method codec's layout: a call is the
// method name then the arguments; a reply is an envelope (0 and the value, or 1,
// code, message and details); an empty reply means "not implemented".
class StandardMethodCodec {
 public:
  static std::string encodeCallBytes(const MethodCall& call);
  static MethodCall decodeCallBytes(std::string_view bytes);  // throws CodecError

  static std::string encodeReplyBytes(const MethodReply& reply);
  static MethodReply decodeReplyBytes(std::string_view bytes);  // throws CodecError

#ifdef QT_CORE_LIB
  static QByteArray encodeCall(const MethodCall& call) {
    return QByteArray::fromStdString(encodeCallBytes(call));
  }
  static MethodCall decodeCall(const QByteArray& bytes) { return decodeCallBytes(view(bytes)); }
  static QByteArray encodeReply(const MethodReply& reply) {
    return QByteArray::fromStdString(encodeReplyBytes(reply));
  }
  static MethodReply decodeReply(const QByteArray& bytes) { return decodeReplyBytes(view(bytes)); }

 private:
  static std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
#endif
};

}  // namespace zelk::engine
