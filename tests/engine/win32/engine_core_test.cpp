#include <gtest/gtest.h>

#include "engine/standard_method_codec.h"

namespace zelk::engine {
namespace {

// The Windows host speaks the same bytes as the Linux one.
TEST(EngineCoreOnWindows, CallsAndRepliesInTheStandardLayout) {
  const MethodCall call{"update", ChannelMap{{"fillBoundary", 0.25}, {"upload", "↑ 1 KB/s"}}};
  const std::string bytes = StandardMethodCodec::encodeCallBytes(call);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x07\x06update", 8));
  const MethodCall back = StandardMethodCodec::decodeCallBytes(bytes);
  EXPECT_EQ(back.method, "update");
  EXPECT_EQ(back.arguments, call.arguments);

  const MethodReply error = MethodReply::error("tun_guard_failed", "Windows UDP protection failed: 1764");
  const MethodReply decoded =
      StandardMethodCodec::decodeReplyBytes(StandardMethodCodec::encodeReplyBytes(error));
  EXPECT_EQ(decoded.kind, MethodReply::Kind::Error);
  EXPECT_EQ(decoded.message, error.message);
  EXPECT_FALSE(decoded.details.has_value());
  EXPECT_EQ(StandardMethodCodec::decodeReplyBytes("").kind, MethodReply::Kind::NotImplemented);

  EXPECT_EQ(StandardMessageCodec::encodeBytes(std::int32_t{-2}), std::string("\x03\xfe\xff\xff\xff", 5));
  EXPECT_THROW(StandardMessageCodec::decodeBytes(std::string("\x07\x05"
                                                             "abc",
                                                             5)),
               CodecError);
}

}  // namespace
}  // namespace zelk::engine
