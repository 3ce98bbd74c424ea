#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/standard_message_codec.h"
#include "engine/standard_method_codec.h"

namespace zelk::engine {
namespace {

struct RoundTripCase {
  const char* name;
  ChannelValue value;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, KeepsKindAndValue) {
  const ChannelValue& value = GetParam().value;
  const ChannelValue back = StandardMessageCodec::decode(StandardMessageCodec::encode(value));
  EXPECT_EQ(back.kind(), value.kind());
  EXPECT_EQ(back, value) << describe(back) << " vs " << describe(value);
}

std::string longText(std::size_t n) { return std::string(n, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Values, CodecRoundTrip,
    ::testing::Values(
        RoundTripCase{"Null", ChannelValue()}, RoundTripCase{"True", true}, RoundTripCase{"False", false},
        RoundTripCase{"Int32Small", std::int32_t{7}},
        RoundTripCase{"Int32Min", std::numeric_limits<std::int32_t>::min()},
        // A 64-bit integer that would fit in 32 bits stays a 64-bit integer.
        RoundTripCase{"Int64Small", std::int64_t{7}},
        RoundTripCase{"Int64Max", std::numeric_limits<std::int64_t>::max()},
        // A whole double stays a double.
        RoundTripCase{"DoubleWhole", 7.0}, RoundTripCase{"DoubleNegativeZero", -0.0},
        RoundTripCase{"DoubleInfinity", std::numeric_limits<double>::infinity()},
        RoundTripCase{"EmptyString", ""}, RoundTripCase{"Cjk", "代理已连接 ✓ 🚀"},
        // Sizes of 254..65535 and above take the three- and five-byte forms.
        RoundTripCase{"String254", longText(254)}, RoundTripCase{"String65535", longText(65535)},
        RoundTripCase{"String65536", longText(65536)},
        RoundTripCase{"NestedListAndMap",
                      ChannelList{std::int32_t{1}, 2.5, ChannelList{}, ChannelList{"a", ChannelValue()},
                                  ChannelMap{{"k", ChannelMap{{"inner", std::int64_t{-3}}}}}}},
        // Doubles after odd offsets inside containers exercise the alignment padding.
        RoundTripCase{"AlignedDoubles",
                      ChannelMap{{"a", true}, {"bc", 1.5}, {"名", ChannelList{0.25, "x", 3.0}}}},
        RoundTripCase{"NonStringKeys", ChannelMap{{std::int32_t{1}, "one"}, {ChannelValue(), false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardMessageCodec, WritesTheStandardLayout) {
  struct Case {
    const char* name;
    ChannelValue value;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"null", ChannelValue(), QByteArray::fromHex("00")},
      {"int32", std::int32_t{-2}, QByteArray::fromHex("03feffffff")},
      {"int64", std::int64_t{1}, QByteArray::fromHex("040100000000000000")},
      // type byte, seven bytes of padding, then the IEEE bits little-endian
      {"double", 1.0, QByteArray::fromHex("0600000000000000000000000000f03f")},
      {"utf8 string", "é", QByteArray::fromHex("0702c3a9")},
      {"list", ChannelList{true, false}, QByteArray::fromHex("0c020102")},
      {"map", ChannelMap{{"a", ChannelValue()}},
       QByteArray::fromHex("0d01070161"
                           "00")},
      {"size 254", longText(254), QByteArray::fromHex("07fefe00") + QByteArray(254, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encode(c.value).toHex(), c.bytes.toHex()) << c.name;
  }
}

TEST(StandardMessageCodec, RejectsMalformedBytes) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"empty", QByteArray()},
      {"truncated int32", QByteArray::fromHex("030100")},
      {"string longer than message", QByteArray::fromHex("0705616263")},
      {"list count beyond message", QByteArray::fromHex("0cff00000100")},
      {"typed data kind", QByteArray::fromHex("080100")},
      {"unknown kind", QByteArray::fromHex("63")},
      {"trailing bytes", QByteArray::fromHex("0000")},
      {"nested beyond limit", QByteArray(1000, '\x0c') + QByteArray(1, '\x00')},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(StandardMessageCodec::decode(c.bytes), CodecError) << c.name;
  }
}

TEST(StandardMethodCodec, CallsAndRepliesRoundTrip) {
  const MethodCall call{"enable", ChannelMap{{"corePath", "/opt/核心"}, {"blockAll", true}, {"n", 1.0}}};
  const MethodCall back = StandardMethodCodec::decodeCall(StandardMethodCodec::encodeCall(call));
  EXPECT_EQ(back.method, call.method);
  EXPECT_EQ(back.arguments, call.arguments);

  const MethodReply replies[] = {
      MethodReply::success(std::int32_t{5}),
      MethodReply::success(ChannelValue()),
      MethodReply::error("power_arguments", "Expected a boolean"),
      MethodReply::error("code", "message", ChannelList{std::int64_t{9}}),
      MethodReply::notImplemented(),
  };
  for (const auto& reply : replies) {
    const MethodReply r = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(reply));
    EXPECT_EQ(r.kind, reply.kind);
    EXPECT_EQ(r.value, reply.value);
    EXPECT_EQ(r.code, reply.code);
    EXPECT_EQ(r.message, reply.message);
    EXPECT_EQ(r.details, reply.details);
  }
  EXPECT_TRUE(StandardMethodCodec::encodeReply(MethodReply::notImplemented()).isEmpty());
  EXPECT_THROW(StandardMethodCodec::decodeReply(QByteArray::fromHex("02")), CodecError);
  EXPECT_THROW(
      StandardMethodCodec::decodeCall(StandardMessageCodec::encode(std::int32_t{1}) + QByteArray(1, 0)),
      CodecError);
}

}  // namespace
}  // namespace zelk::engine
