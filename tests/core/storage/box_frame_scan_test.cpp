#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/storage/box_error.h"
#include "core/storage/box_frame.h"

using namespace zelk;

namespace {

std::string le32Bytes(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A whole frame around `body` (key type, key and value), with a good checksum.
std::string checkedFrameOf(const std::string& body) {
  std::string bytes = le32Bytes(static_cast<std::uint32_t>(body.size() + 8)) + body;
  return bytes + le32Bytes(BoxFrame::crc32(bytes));
}

// The body of a frame holding one text value with these exact bytes.
std::string textBody(const std::string& text) {
  return std::string("\x01\x01k\x04", 4) + le32Bytes(static_cast<std::uint32_t>(text.size())) + text;
}

// Whether reading the file fails.
bool rejects(const std::string& file) {
  try {
    BoxFrame::readAll(file, [](BoxFrame::Decoded&&) {});
    return false;
  } catch (const BoxFormatError&) {
    return true;
  }
}

}  // namespace

// Texts are checked in blocks, with the last block read past the text's end
// where the file goes on. A bad sequence must be caught at any place in a
// block, and the bytes that follow a text must never count against it.
TEST(BoxFrameScan, TextsAreCheckedStrictlyAtEveryPlaceInTheirBlocks) {
  struct Sequence {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Sequence sequences[] = {
      {"two-byte character", "\xc3\xa9", true},
      {"three-byte character", "\xe2\x82\xac", true},
      {"four-byte character", "\xf0\x9f\x98\x80", true},
      {"lone continuation byte", "\x80", false},
      {"lead byte without its continuation", "\xc3", false},
      {"overlong form", "\xc0\xaf", false},
      {"UTF-16 surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
  };
  // A double whose bytes all have the high bit set, and the next text of a
  // text list whose byte count starts with such a byte.
  const std::string highDouble = std::string("\x02", 1) + std::string(8, '\xff');
  const std::string nextInList = le32Bytes(0xC8) + std::string(0xC8, 'z');
  for (const Sequence& sequence : sequences) {
    for (std::size_t before = 0; before <= 40; ++before) {
      SCOPED_TRACE(std::string(sequence.name) + " after " + std::to_string(before) + " ASCII bytes");
      const std::string text = std::string(before, 'a') + sequence.bytes;
      const std::string sized = le32Bytes(static_cast<std::uint32_t>(text.size())) + text;
      const std::string key = std::string("\x01", 1) + static_cast<char>(text.size()) + text;
      // Last in the file, where nothing past the checksum may be read.
      EXPECT_EQ(rejects(checkedFrameOf(std::string("\x01\x01k\x04", 4) + sized)), !sequence.valid);
      EXPECT_EQ(rejects(checkedFrameOf(key)), !sequence.valid);
      // Followed by high bytes, which must not count against the text.
      EXPECT_EQ(rejects(checkedFrameOf(std::string("\x01\x01k\x0a\x02\x00\x00\x00\x04", 9) + sized + highDouble)),
                !sequence.valid);
      EXPECT_EQ(rejects(checkedFrameOf(std::string("\x01\x01k\x09\x02\x00\x00\x00", 8) + sized + nextInList)),
                !sequence.valid);
      EXPECT_EQ(rejects(checkedFrameOf(key + highDouble)), !sequence.valid);
    }
  }
  for (std::size_t length = 0; length <= 40; ++length) {
    SCOPED_TRACE("plain ASCII of " + std::to_string(length) + " bytes before high bytes");
    const std::string text(length, 'x');
    EXPECT_FALSE(rejects(checkedFrameOf(std::string("\x01\x01k\x0a\x02\x00\x00\x00\x04", 9) +
                                 le32Bytes(static_cast<std::uint32_t>(length)) + text + highDouble)));
    EXPECT_FALSE(rejects(checkedFrameOf(std::string("\x01", 1) + static_cast<char>(length) + text + highDouble)));
    EXPECT_FALSE(rejects(checkedFrameOf(std::string("\x01\x01k\x09\x02\x00\x00\x00", 8) +
                                 le32Bytes(static_cast<std::uint32_t>(length)) + text + nextInList)));
  }
}

namespace {

BoxValue randomTreeValue(std::mt19937& random, int depth) {
  const unsigned kinds = depth > 2 ? 10 : 13;
  switch (random() % kinds) {
    case 0:
      return BoxValue();
    case 1:
      return BoxValue(static_cast<std::int64_t>(random()) - 1000);
    case 2:
      return BoxValue(static_cast<double>(random()) / 7.0);
    case 3:
      return BoxValue(random() % 2 == 0);
    case 4:
      return BoxValue(std::string(random() % 20, 'q') + "\xc3\xa9");
    case 5:
      return BoxValue(QByteArray(static_cast<qsizetype>(random() % 9), '\x90'));
    case 6:
      return BoxValue::intList({1, -2, 3});
    case 7:
      return BoxValue::doubleList({0.5, 1e300});
    case 8:
      return BoxValue::boolList({true, false, true});
    case 9:
      return BoxValue::textList({"a", std::string(17, 'b'), ""});
    case 10: {
      BoxList items;
      for (unsigned i = random() % 4; i > 0; --i) items.push_back(randomTreeValue(random, depth + 1));
      return BoxValue(std::move(items));
    }
    case 11: {
      BoxMap entries;
      for (unsigned i = random() % 4; i > 0; --i)
        entries.push_back({BoxValue("k" + std::to_string(i)), randomTreeValue(random, depth + 1)});
      return BoxValue(std::move(entries));
    }
    default:
      return BoxValue(BoxDateTime{static_cast<std::int64_t>(random()), random() % 2 == 0});
  }
}

}  // namespace

// Opening checks values in place without building them; it must accept a
// value exactly when reading it would succeed. Random values of every kind
// with a few bytes changed (and the checksum made good again) are read both
// ways.
TEST(BoxFrameScan, OpeningAcceptsAValueExactlyWhenReadingItSucceeds) {
  std::mt19937 random(7);
  int rejected = 0;
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) {
    const BoxValue value = randomTreeValue(random, 0);
    std::string value_bytes = BoxFrame::encodeValue(value);
    if (i % 4 != 0) {
      for (unsigned changes = 1 + random() % 3; changes > 0; --changes) {
        value_bytes[random() % value_bytes.size()] =
            static_cast<char>(random() % 2 == 0 ? random() : random() % 20);
      }
    }
    bool decodes = true;
    try {
      BoxFrame::decodeValue(value_bytes);
    } catch (const BoxFormatError&) {
      decodes = false;
    }
    const std::string file = checkedFrameOf(std::string("\x01\x01k", 3) + value_bytes);
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(rejects(file), !decodes);
    // With a frame after it, every frame or none is read.
    ASSERT_EQ(rejects(file + checkedFrameOf(textBody("next"))), !decodes);
    if (!decodes) ++rejected;
  }
  // The changes must have made both outcomes common.
  EXPECT_GT(rejected, kFrames / 10);
  EXPECT_LT(rejected, kFrames * 9 / 10);
}
