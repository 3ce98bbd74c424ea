#include "engine/standard_method_codec.h"

namespace zelk::engine {

std::string StandardMethodCodec::encodeCallBytes(const MethodCall& call) {
  std::string out;
  StandardMessageCodec::write(out, ChannelValue(call.method));
  StandardMessageCodec::write(out, call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeCallBytes(std::string_view bytes) {
  std::size_t pos = 0;
  ChannelValue method = StandardMessageCodec::read(bytes, pos);
  if (method.asString() == nullptr) throw CodecError("method name is not a string");
  ChannelValue arguments = StandardMessageCodec::read(bytes, pos);
  if (pos != bytes.size()) throw CodecError("trailing bytes after method call");
  return {*method.asString(), std::move(arguments)};
}

std::string StandardMethodCodec::encodeReplyBytes(const MethodReply& reply) {
  std::string out;
  switch (reply.kind) {
    case MethodReply::Kind::NotImplemented:
      break;
    case MethodReply::Kind::Success:
      out.push_back('\0');
      StandardMessageCodec::write(out, reply.value);
      break;
    case MethodReply::Kind::Error:
      out.push_back('\1');
      StandardMessageCodec::write(out, ChannelValue(reply.code));
      StandardMessageCodec::write(out, ChannelValue(reply.message));
      StandardMessageCodec::write(out, reply.details.value_or(ChannelValue()));
      break;
  }
  return out;
}

MethodReply StandardMethodCodec::decodeReplyBytes(std::string_view bytes) {
  if (bytes.empty()) return MethodReply::notImplemented();
  std::size_t pos = 1;
  MethodReply reply;
  if (bytes[0] == '\0') {
    reply = MethodReply::success(StandardMessageCodec::read(bytes, pos));
  } else if (bytes[0] == '\1') {
    ChannelValue code = StandardMessageCodec::read(bytes, pos);
    ChannelValue message = StandardMessageCodec::read(bytes, pos);
    ChannelValue details = StandardMessageCodec::read(bytes, pos);
    if (code.asString() == nullptr) throw CodecError("error code is not a string");
    if (!message.isNull() && message.asString() == nullptr) throw CodecError("error message is not a string");
    reply = MethodReply::error(*code.asString(), message.isNull() ? std::string() : *message.asString(),
                               details.isNull() ? std::nullopt : std::optional<ChannelValue>(details));
  } else {
    throw CodecError("unknown reply envelope");
  }
  if (pos != bytes.size()) throw CodecError("trailing bytes after reply");
  return reply;
}

}  // namespace zelk::engine
