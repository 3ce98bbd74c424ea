/*
 * These tests pin down the byte layout of a frame: a little-endian length, the key type, a counted
 * key, a tagged value that a deletion leaves out, and a CRC-32. Values are encoded and decoded
 * again, alone and inside frames, and some frames are put together by hand to hold content the
 * encoder would not write. Those get a correct length and checksum, so that a rejection can come
 * only from the content. Failed appends are also checked to leave the output buffer as it was. The
 * last test covers the conversion between values and JSON.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/storage/box_error.h"
#include "core/storage/box_frame.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xe1 would be negative and its
  // shifted value would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string le32(std::uint32_t v) {
  std::string out;
  // Lowest byte first whatever the machine's own order, so 19 becomes 13 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

TEST(BoxFrame, TextUnderOneLetterKeyIsTheNineteenByteFrame) {
  const std::string bytes = test::frame("k", BoxValue("abc"));
  // Length 4, key type 1, key count 1, key 1, tag 1, text count 4, text 3 and checksum 4 make 19.
  // The length field counts the whole frame, itself and the checksum included.
  ASSERT_EQ(bytes.size(), 19u);
  // The last four bytes: the IEEE CRC-32 of the first 15, 0x0D71D1E1, little-endian.
  EXPECT_EQ(hex(bytes), "13 00 00 00 01 01 6b 04 03 00 00 00 61 62 63 e1 d1 71 0d");
  EXPECT_EQ(BoxFrame::crc32("123456789"), 0xCBF43926u);  // the standard check value
}

TEST(BoxFrame, DeletionFrameHasNoValue) {
  const std::string bytes = test::frame("k", std::nullopt);
  // The sum is 4 + 1 + 1 + 1 + 4, with no tag byte. A stored null would still have its tag 0 and
  // take 12 bytes, which is how the two stay apart.
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(hex(bytes.substr(0, 7)), "0b 00 00 00 01 01 6b");
  std::vector<BoxFrame::Decoded> frames;
  // The result is the number of bytes read as good frames, here the whole input.
  EXPECT_EQ(BoxFrame::readAll(bytes, [&](BoxFrame::Decoded&& f) { frames.push_back(std::move(f)); }),
            bytes.size());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].value.has_value());
}

TEST(BoxFrame, EveryValueKindRoundTripsWithItsTag) {
  // The keys are neither sorted nor all text, so a map that sorted its entries or turned keys into
  // text would be noticed.
  BoxMap orderedMap{{BoxValue("z"), BoxValue(1)},
                    {BoxValue("a"), BoxValue(2.5)},
                    {BoxValue(7), BoxValue("int key")},
                    {BoxValue("m"), BoxValue(BoxMap{{BoxValue("inner"), BoxValue(nullptr)}})}};
  struct Row {
    const char* name;
    BoxValue value;
    // Kept apart from the kind because the two don't match one to one: a date-time is written with
    // tag 16 without a zone flag and with tag 18 when it has one.
    int tag;
    BoxValue::Kind kind;
  };
  const Row rows[] = {
      {"null", BoxValue(), 0, BoxValue::Kind::Null},
      {"integer", BoxValue(42), 1, BoxValue::Kind::Int},
      {"negative integer", BoxValue(-9000), 1, BoxValue::Kind::Int},
      {"double", BoxValue(2.5), 2, BoxValue::Kind::Double},
      {"whole double stays double", BoxValue(3.0), 2, BoxValue::Kind::Double},
      {"true", BoxValue(true), 3, BoxValue::Kind::Bool},
      {"false", BoxValue(false), 3, BoxValue::Kind::Bool},
      {"text with non-ASCII", BoxValue("代理 ü 😀"), 4, BoxValue::Kind::Text},
      {"empty text", BoxValue(""), 4, BoxValue::Kind::Text},
      {"bytes", BoxValue(QByteArray("\x00\xff\x10", 3)), 5, BoxValue::Kind::Bytes},
      {"integer list", BoxValue::intList({1, -2, 3}), 6, BoxValue::Kind::IntList},
      {"double list", BoxValue::doubleList({1.5, -0.25}), 7, BoxValue::Kind::DoubleList},
      {"bool list", BoxValue::boolList({true, false, true}), 8, BoxValue::Kind::BoolList},
      {"text list", BoxValue::textList({"a", "", "c"}), 9, BoxValue::Kind::TextList},
      {"untyped list keeps element kinds",
       BoxValue(BoxList{BoxValue(1), BoxValue(1.0), BoxValue(true), BoxValue()}), 10, BoxValue::Kind::List},
      {"empty untyped list", BoxValue(BoxList{}), 10, BoxValue::Kind::List},
      {"map keeps entry order", BoxValue(orderedMap), 11, BoxValue::Kind::Map},
      {"reference list", BoxValue(BoxReferenceList{"other", {BoxKey("a"), BoxKey::integer(5)}}), 12,
       BoxValue::Kind::ReferenceList},
      {"date-time", BoxValue(BoxDateTime{1700000000123, std::nullopt}), 16, BoxValue::Kind::DateTime},
      {"big integer", BoxValue(BoxBigInt{"-123456789012345678901234567890"}), 17, BoxValue::Kind::BigInt},
      {"date-time with zone flag", BoxValue(BoxDateTime{-5, true}), 18, BoxValue::Kind::DateTime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string encoded = BoxFrame::encodeValue(row.value);
    EXPECT_EQ(static_cast<unsigned char>(encoded[0]), row.tag);
    const BoxValue decoded = BoxFrame::decodeValue(encoded);
    // Checked besides equality, so that the test doesn't depend on whether comparing 3 with 3.0
    // tells an integer from a double.
    EXPECT_EQ(decoded.kind(), row.kind);
    EXPECT_EQ(decoded, row.value);
    // And inside a whole frame.
    std::vector<BoxFrame::Decoded> frames;
    const std::string bytes = test::frame("key", row.value);
    BoxFrame::readAll(bytes, [&](BoxFrame::Decoded&& f) { frames.push_back(std::move(f)); });
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].value.has_value());
    // A frame hands over its value still encoded, tag included, so it takes a second step to build
    // it.
    EXPECT_EQ(BoxFrame::decodeValue(*frames[0].value), row.value);
  }
  const BoxValue decodedMap = BoxFrame::decodeValue(BoxFrame::encodeValue(BoxValue(orderedMap)));
  // Order is looked at directly here, so the proof doesn't rest on map equality taking order into
  // account.
  ASSERT_EQ(decodedMap.asMap().size(), 4u);
  EXPECT_EQ(decodedMap.asMap()[0].key, BoxValue("z"));
  EXPECT_EQ(decodedMap.asMap()[1].key, BoxValue("a"));
}

TEST(BoxFrame, IntegersAreExactUpToTwoToThe53) {
  // Integers are stored as doubles, which have 53 bits of precision. 2^53 is 9007199254740992, and
  // the next integer, ending in 993, has no double of its own.
  const std::int64_t limit = std::int64_t{1} << 53;
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, limit - 1, limit, -limit,
                         -(limit - 1), std::int64_t{1234567890123456}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(BoxFrame::decodeValue(BoxFrame::encodeValue(BoxValue(v))).asInt(), v);
    // List elements are checked as well, since a list has its own tag and its elements carry none.
    EXPECT_EQ(BoxFrame::decodeValue(BoxFrame::encodeValue(BoxValue::intList({v}))).asIntList()[0], v);
  }
}

TEST(BoxFrame, StoredIntegerDoublesAreTruncatedTowardZero) {
  // Builds the stored form by hand, tag 1 and the eight bytes of a double, because the encoder
  // takes whole integers and could not produce 7.9 under that tag.
  const auto stored = [](double d) {
    std::string bytes(1, '\x01');
    // Takes the bit pattern rather than the numeric value, as an unsigned number that can be
    // shifted out lowest byte first.
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
    return BoxFrame::decodeValue(bytes).asInt();
  };
  EXPECT_EQ(stored(7.9), 7);
  // Rounding down would give -8 here.
  EXPECT_EQ(stored(-7.9), -7);
  // A damaged file cannot make reading undefined: NaN reads as 0, the rest is clamped.
  EXPECT_EQ(stored(std::nan("")), 0);
  EXPECT_EQ(stored(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(stored(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(BoxFrame, UnreadableContentInAFrameWithAGoodChecksumIsAnError) {
  struct Row {
    const char* name;
    std::string body;  // key type, key and value: the length and checksum are added
  };
  // The explicit sizes keep the zero bytes, at which a plain literal would end. "abc" is a literal
  // of its own because its letters are hex digits and would otherwise join the \x00 escape. Each
  // body breaks one rule: the text row, for example, announces 9 bytes and has 3, and the key row
  // announces 9 and has 1.
  const Row rows[] = {
      {"unknown key type", std::string("\x02\x01k\x00", 4)},
      {"unknown value tag", std::string("\x01\x01k\x0d", 4)},
      {"tag 13 to 15 are unknown too", std::string("\x01\x01k\x0f", 4)},
      {"text count past the frame", std::string("\x01\x01k\x04\x09\x00\x00\x00"
                                                "abc",
                                                11)},
      {"list count past the frame", std::string("\x01\x01k\x0a\xff\xff\xff\x7f", 8)},
      {"malformed UTF-8 text", std::string("\x01\x01k\x04\x02\x00\x00\x00\xc3\x28", 10)},
      {"overlong UTF-8", std::string("\x01\x01k\x04\x02\x00\x00\x00\xc0\xaf", 10)},
      {"UTF-16 surrogate", std::string("\x01\x01k\x04\x03\x00\x00\x00\xed\xa0\x80", 11)},
      {"key longer than the frame", std::string("\x01\x09k", 3)},
      {"big integer that is no number", std::string("\x01\x01k\x11\x02x1", 7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The 8 stands for the length field and the checksum, so a body of 4 bytes gives a length of
    // 12.
    std::string bytes = le32(static_cast<std::uint32_t>(row.body.size() + 8)) + row.body;
    bytes += le32(BoxFrame::crc32(bytes));
    // The callback does nothing, so the error has to come from readAll itself and not from a later
    // decodeValue.
    EXPECT_THROW(BoxFrame::readAll(bytes, [](BoxFrame::Decoded&&) {}), BoxFormatError);
  }
}

namespace {

// Lists nested `depth` levels around one null, built without recursion.
BoxValue nestedLists(int depth) {
  // Starts as the innermost null and is wrapped from the inside out: depth 0 is null and depth 2
  // is [[null]].
  BoxValue value;
  for (int i = 0; i < depth; ++i) value = BoxValue(BoxList{std::move(value)});
  return value;
}

// The same as stored bytes: each level is a list tag and a count of one.
std::string nestedListBytes(int depth) {
  // Each level adds 5 bytes and the closing zero is the tag of null, so depth 2 takes 11 bytes and
  // depth 100,000 takes 500,001.
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += std::string("\x0a\x01\x00\x00\x00", 5);
  return bytes + std::string(1, '\0');
}

std::string frameOf(const std::string& body) {
  // The checksum is taken after the length is in front, because it covers that field too.
  std::string bytes = le32(static_cast<std::uint32_t>(body.size() + 8)) + body;
  return bytes + le32(BoxFrame::crc32(bytes));
}

}  // namespace

// A crafted file must not be able to exhaust the stack of the reader (a frame
// of a few hundred kilobytes nests a list a hundred thousand levels deep).
TEST(BoxFrame, NestingIsLimitedWhenWrittenAndWhenRead) {
  // The limit itself is still allowed and one level more is refused, on writing and on reading
  // alike.
  const int limit = BoxFrame::kMaxNesting;
  std::string out;
  const BoxValue deepest = nestedLists(limit);
  BoxFrame::append(out, "k", &deepest);
  std::optional<BoxValue> read;
  BoxFrame::readAll(out, [&read](BoxFrame::Decoded&& frame) { read = BoxFrame::decodeValue(*frame.value); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, deepest);

  // Stands for frames already in the buffer. A refused append must leave no part of its own frame
  // behind them, or the bytes after it could not be read as frames.
  out = "keep";
  const BoxValue tooDeep = nestedLists(limit + 1);
  EXPECT_THROW(BoxFrame::append(out, "k", &tooDeep), BoxFormatError);
  EXPECT_EQ(out, "keep");
  // A map counts as a level like a list, so one map around the deepest allowed list is one too
  // many.
  const BoxValue tooDeepInAMap(BoxMap{{BoxValue("key"), nestedLists(limit)}});
  EXPECT_THROW(BoxFrame::append(out, "k", &tooDeepInAMap), BoxFormatError);

  // The first depth tests the exact boundary, the second one at which unchecked recursion could
  // run out of stack.
  for (const int depth : {limit + 1, 100'000}) {
    SCOPED_TRACE(depth);
    // Built from raw bytes, since append refuses to write values this deep.
    const std::string bytes = frameOf(std::string("\x01\x01k", 3) + nestedListBytes(depth));
    EXPECT_THROW(BoxFrame::readAll(bytes, [](BoxFrame::Decoded&&) {}), BoxFormatError);
    // Decoding is also called without readAll before it, so it has to keep the limit on its own.
    EXPECT_THROW(BoxFrame::decodeValue(nestedListBytes(depth)), BoxFormatError);
  }
}

TEST(BoxFrame, ValuesTheFormatCannotHoldFailToEncode) {
  std::string out = "keep";
  // The key's size is stored in one byte, so 255 is the longest that fits. There is no value here,
  // which leaves the key as the only cause.
  EXPECT_THROW(BoxFrame::append(out, std::string(256, 'k'), nullptr), BoxFormatError);
  EXPECT_EQ(out, "keep");
  // The digits of a big integer are counted in one byte too, and 300 is past its range.
  const BoxValue longBigInt(BoxBigInt{std::string(300, '1')});
  EXPECT_THROW(BoxFrame::append(out, "k", &longBigInt), BoxFormatError);
  EXPECT_EQ(out, "keep");
}

TEST(BoxValue, JsonViewKeepsIntegersAndOrder) {
  // The ordered variant keeps members as written, "b" before "a", where the default json type
  // would sort them.
  const auto json = nlohmann::ordered_json::parse(R"({"b":1,"a":1.0,"t":true,"l":[1,"x",null],"m":{}})");
  const BoxValue value = BoxValue::fromJson(json);
  ASSERT_TRUE(value.isMap());
  EXPECT_EQ(value.asMap()[0].key, BoxValue("b"));
  EXPECT_TRUE(value.find("b")->isInt());
  EXPECT_TRUE(value.find("a")->isDouble());
  EXPECT_EQ(value.find("l")->kind(), BoxValue::Kind::List);
  // Comparing the text catches what a numeric comparison might let pass: 1.0 turned into 1, or
  // members in another order.
  EXPECT_EQ(value.toJson().dump(), json.dump());
}
