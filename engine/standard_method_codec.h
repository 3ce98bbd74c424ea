#pragma once

#include <QByteArray>

#include "engine/method_call.h"
#include "engine/standard_message_codec.h"

namespace zelk::engine {

// Method calls and replies in the standard method codec's layout: a call is the
// method name then the arguments; a reply is an envelope (0 and the value, or 1,
// code, message and details); an empty reply means "not implemented".
class StandardMethodCodec {
 public:
  static QByteArray encodeCall(const MethodCall& call);
  static MethodCall decodeCall(const QByteArray& bytes);  // throws CodecError

  static QByteArray encodeReply(const MethodReply& reply);
  static MethodReply decodeReply(const QByteArray& bytes);  // throws CodecError
};

}  // namespace zelk::engine
