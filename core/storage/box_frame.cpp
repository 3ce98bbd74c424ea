#include "core/storage/box_frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/storage/box_error.h"

namespace zelk {

namespace {

enum Tag : std::uint8_t {
  kNull = 0,
  kInt = 1,
  kDouble = 2,
  kBool = 3,
  kText = 4,
  kBytes = 5,
  kIntList = 6,
  kDoubleList = 7,
  kBoolList = 8,
  kTextList = 9,
  kList = 10,
  kMap = 11,
  kReferenceList = 12,
  kDateTime = 16,
  kBigInt = 17,
  kDateTimeWithZone = 18,
};

constexpr std::uint8_t kIntegerKey = 0;
constexpr std::uint8_t kTextKey = 1;

// Counts the levels of lists and maps entered by a recursive walk.
class Nesting {
 public:
  class Level {
   public:
    explicit Level(int& depth) : m_depth(depth) { ++m_depth; }
    ~Level() { --m_depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& m_depth;
  };

  [[nodiscard]] bool canEnter() const { return m_depth < BoxFrame::kMaxNesting; }
  // Enters one more level for as long as the returned Level lives; throws
  // when that would go past the limit.
  Level enter(std::string_view what) {
    if (!canEnter()) {
      throw BoxFormatError(std::string(what) + " is nested more than " +
                           std::to_string(BoxFrame::kMaxNesting) + " levels deep");
    }
    return Level(m_depth);
  }

 private:
  int m_depth = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}

  void byte(std::uint8_t value) { m_out.push_back(static_cast<char>(value)); }
  void u32(std::uint64_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) throw BoxFormatError("a count too large to store");
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void f64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // Integers are stored as doubles; they stay exact up to 2^53 in magnitude.
  void integer(std::int64_t value) { f64(static_cast<double>(value)); }
  void bytes(std::string_view data) { m_out.append(data); }
  void sizedText(std::string_view text) {
    u32(text.size());
    bytes(text);
  }

  void key(const BoxKey& key) {
    if (key.isInteger()) {
      byte(kIntegerKey);
      u32(key.integerKey());
      return;
    }
    const std::string& text = key.text();
    if (text.size() > 255) throw BoxFormatError("a key longer than 255 bytes cannot be stored");
    byte(kTextKey);
    byte(static_cast<std::uint8_t>(text.size()));
    bytes(text);
  }

  void value(const BoxValue& value) {
    using Kind = BoxValue::Kind;
    switch (value.kind()) {
      case Kind::Null:
        byte(kNull);
        return;
      case Kind::Int:
        byte(kInt);
        integer(value.asInt());
        return;
      case Kind::Double:
        byte(kDouble);
        f64(value.asDouble());
        return;
      case Kind::Bool:
        byte(kBool);
        byte(value.asBool() ? 1 : 0);
        return;
      case Kind::Text:
        byte(kText);
        sizedText(value.asText());
        return;
      case Kind::Bytes:
        byte(kBytes);
        sizedText(
            std::string_view(value.asBytes().constData(), static_cast<std::size_t>(value.asBytes().size())));
        return;
      case Kind::IntList:
        byte(kIntList);
        u32(value.asIntList().size());
        for (auto item : value.asIntList()) integer(item);
        return;
      case Kind::DoubleList:
        byte(kDoubleList);
        u32(value.asDoubleList().size());
        for (auto item : value.asDoubleList()) f64(item);
        return;
      case Kind::BoolList:
        byte(kBoolList);
        u32(value.asBoolList().size());
        for (bool item : value.asBoolList()) byte(item ? 1 : 0);
        return;
      case Kind::TextList:
        byte(kTextList);
        u32(value.asTextList().size());
        for (const auto& item : value.asTextList()) sizedText(item);
        return;
      case Kind::List: {
        const auto level = m_nesting.enter("a value to store");
        byte(kList);
        u32(value.asList().size());
        for (const auto& item : value.asList()) this->value(item);
        return;
      }
      case Kind::Map: {
        const auto level = m_nesting.enter("a value to store");
        byte(kMap);
        u32(value.asMap().size());
        for (const auto& entry : value.asMap()) {
          this->value(entry.key);
          this->value(entry.value);
        }
        return;
      }
      case Kind::ReferenceList: {
        const auto& refs = value.asReferenceList();
        if (refs.box.size() > 255) throw BoxFormatError("a box name longer than 255 bytes cannot be stored");
        byte(kReferenceList);
        u32(refs.keys.size());
        byte(static_cast<std::uint8_t>(refs.box.size()));
        bytes(refs.box);
        for (const auto& item : refs.keys) key(item);
        return;
      }
      case Kind::DateTime: {
        const auto& time = value.asDateTime();
        byte(time.utc ? kDateTimeWithZone : kDateTime);
        integer(time.millisecondsSinceEpoch);
        if (time.utc) byte(*time.utc ? 1 : 0);
        return;
      }
      case Kind::BigInt: {
        const auto& text = value.asBigInt().decimal;
        if (text.size() > 255) throw BoxFormatError("a big integer longer than 255 digits cannot be stored");
        byte(kBigInt);
        byte(static_cast<std::uint8_t>(text.size()));
        bytes(text);
        return;
      }
    }
    throw BoxFormatError("a value of this kind cannot be stored");
  }

 private:
  std::string& m_out;
  Nesting m_nesting;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most keys and values are plain ASCII.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::uint32_t readU32(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

// The same check with a faster path for ASCII, which nearly every stored text
// is: whole blocks at a time, the last one read past the text's end when the
// buffer goes on that far (the bytes past the end are masked off).
bool isValidText(const unsigned char* s, std::size_t n, std::size_t readable) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    // Everything before i is ASCII, so a character starts at i.
    if (high != 0) return isValidUtf8(s + i, n - i);
  }
  if (i == n) return true;
  if (i + 16 <= readable) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if ((high & ((1 << (n - i)) - 1)) == 0) return true;
  }
#else
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t word;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&word, s + i, 8);
    if ((word & kHighBits) != 0) return isValidUtf8(s + i, n - i);
  }
  if (i == n) return true;
  if constexpr (std::endian::native == std::endian::little) {
    if (i + 8 <= readable) {
      std::memcpy(&word, s + i, 8);
      const std::uint64_t inText = (std::uint64_t{1} << (8 * (n - i))) - 1;
      if ((word & inText & kHighBits) == 0) return true;
    }
  }
#endif
  return isValidUtf8(s + i, n - i);
}

// A quicker check of one tagged value of the common kinds, for opening a box:
// it accepts only what Reader::skipValue accepts and answers false for
// anything else (the rare kinds as well as damage), which the caller then
// hands to Reader::skipValue for the verdict and its message.
class QuickValueCheck {
 public:
  // `readableEnd` marks how far past `end` bytes may be read (never used as value bytes).
  QuickValueCheck(const unsigned char* at, const unsigned char* end, const unsigned char* readableEnd)
      : m_p(at), m_end(end), m_readableEnd(readableEnd) {}

  bool value() {
    if (m_p == m_end) return false;
    const std::uint8_t tag = *m_p++;
    std::uint32_t n = 0;
    switch (tag) {
      case kNull:
        return true;
      case kInt:
      case kDouble:
        return skip(8);
      case kBool:
        return skip(1);
      case kText:
        return text();
      case kBytes:
      case kBoolList:
        return u32(n) && skip(n);
      case kIntList:
      case kDoubleList:
        return u32(n) && skip(std::uint64_t{n} * 8);
      case kTextList:
        if (!u32(n)) return false;
        for (std::uint32_t i = 0; i < n; ++i)
          if (!text()) return false;
        return true;
      case kList: {
        if (!u32(n) || !m_nesting.canEnter()) return false;
        const auto level = m_nesting.enter("a stored value");
        for (std::uint32_t i = 0; i < n; ++i)
          if (!value()) return false;
        return true;
      }
      case kMap: {
        if (!u32(n) || !m_nesting.canEnter()) return false;
        const auto level = m_nesting.enter("a stored value");
        for (std::uint32_t i = 0; i < n; ++i) {
          // Map keys are nearly always texts: check those without a call.
          if (m_p != m_end && *m_p == kText) {
            ++m_p;
            if (!text()) return false;
          } else if (!value()) {
            return false;
          }
          if (!value()) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool skip(std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(m_end - m_p)) return false;
    m_p += count;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (m_end - m_p < 4) return false;
    out = readU32(reinterpret_cast<const char*>(m_p));
    m_p += 4;
    return true;
  }
  bool text() {
    std::uint32_t n = 0;
    if (!u32(n) || n > static_cast<std::uint64_t>(m_end - m_p)) return false;
    if (!isValidText(m_p, n, static_cast<std::size_t>(m_readableEnd - m_p))) return false;
    m_p += n;
    return true;
  }

  const unsigned char* m_p;
  const unsigned char* m_end;
  const unsigned char* m_readableEnd;
  Nesting m_nesting;
};

class Reader {
 public:
  Reader(const char* data, std::size_t size) : Reader(data, size, size) {}
  // `readable`: how many bytes from `data` on may be read, at least `size`;
  // values never reach past `size`.
  Reader(const char* data, std::size_t size, std::size_t readable)
      : m_p(reinterpret_cast<const unsigned char*>(data)), m_end(size), m_readable(readable) {}

  std::size_t position() const { return m_pos; }
  bool atEnd() const { return m_pos == m_end; }

  void need(std::uint64_t count) const {
    if (count > m_end - m_pos) throw BoxFormatError("a stored value runs past the end of its frame");
  }
  std::uint8_t byte() {
    need(1);
    return m_p[m_pos++];
  }
  std::uint32_t u32() {
    need(4);
    const std::uint32_t v = readU32(reinterpret_cast<const char*>(m_p + m_pos));
    m_pos += 4;
    return v;
  }
  double f64() {
    need(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(m_p[m_pos + i]) << (8 * i);
    m_pos += 8;
    return std::bit_cast<double>(bits);
  }
  // Stored integers are doubles truncated toward zero. A damaged file may hold
  // a value no integer can take: NaN reads as 0, the rest is clamped.
  std::int64_t integer() {
    const double d = std::trunc(f64());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  std::string_view raw(std::uint64_t count) {
    need(count);
    std::string_view out(reinterpret_cast<const char*>(m_p + m_pos), count);
    m_pos += count;
    return out;
  }
  std::string_view checkedUtf8(std::uint64_t count) {
    const auto bytes = raw(count);
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!isValidText(start, bytes.size(), m_readable - (m_pos - bytes.size()))) {
      throw BoxFormatError("a stored text is not valid UTF-8");
    }
    return bytes;
  }
  std::string utf8(std::uint64_t count) { return std::string(checkedUtf8(count)); }

  BoxKey key() { return keyView().toKey(); }

  BoxFrame::KeyView keyView() {
    const std::uint8_t type = byte();
    if (type == kIntegerKey) return BoxFrame::KeyView{{}, u32(), true};
    if (type == kTextKey) return BoxFrame::KeyView{checkedUtf8(byte()), 0, false};
    throw BoxFormatError("unknown key type " + std::to_string(type));
  }

  // Guards a count against the bytes left, so that a damaged count cannot make
  // us reserve gigabytes before failing.
  std::uint32_t count(std::uint32_t minItemSize) {
    const std::uint32_t n = u32();
    need(static_cast<std::uint64_t>(n) * minItemSize);
    return n;
  }

  // Checks one tagged value as value() would read it, without building it.
  void skipValue() {
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull:
        return;
      case kInt:
      case kDouble:
      case kDateTime:
        raw(8);
        return;
      case kDateTimeWithZone:
        raw(9);
        return;
      case kBool:
        raw(1);
        return;
      case kText:
        checkedUtf8(u32());
        return;
      case kBytes:
      case kBoolList:
        raw(u32());
        return;
      case kIntList:
      case kDoubleList:
        raw(static_cast<std::uint64_t>(u32()) * 8);
        return;
      case kTextList: {
        const std::uint32_t n = count(4);
        for (std::uint32_t i = 0; i < n; ++i) checkedUtf8(u32());
        return;
      }
      case kList: {
        const auto level = enter();
        const std::uint32_t n = count(1);
        for (std::uint32_t i = 0; i < n; ++i) skipValue();
        return;
      }
      case kMap: {
        const auto level = enter();
        const std::uint32_t n = count(2);
        for (std::uint32_t i = 0; i < 2 * static_cast<std::uint64_t>(n); ++i) skipValue();
        return;
      }
      default:
        // The rare kinds are checked by reading them.
        m_pos -= 1;
        value();
    }
  }

  BoxValue value() {
    const std::uint8_t tag = byte();
    switch (tag) {
      case kNull:
        return BoxValue();
      case kInt:
        return BoxValue(integer());
      case kDouble:
        return BoxValue(f64());
      case kBool:
        return BoxValue(byte() != 0);
      case kText:
        return BoxValue(utf8(u32()));
      case kBytes: {
        const auto bytes = raw(u32());
        return BoxValue(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
      }
      case kIntList: {
        std::vector<std::int64_t> items(count(8));
        for (auto& item : items) item = integer();
        return BoxValue::intList(std::move(items));
      }
      case kDoubleList: {
        std::vector<double> items(count(8));
        for (auto& item : items) item = f64();
        return BoxValue::doubleList(std::move(items));
      }
      case kBoolList: {
        std::vector<bool> items(count(1));
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = byte() != 0;
        return BoxValue::boolList(std::move(items));
      }
      case kTextList: {
        std::vector<std::string> items(count(4));
        for (auto& item : items) item = utf8(u32());
        return BoxValue::textList(std::move(items));
      }
      case kList: {
        const auto level = enter();
        BoxList items(count(1));
        for (auto& item : items) item = value();
        return BoxValue(std::move(items));
      }
      case kMap: {
        const auto level = enter();
        const std::uint32_t n = count(2);
        BoxMap entries;
        entries.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          BoxValue k = value();
          BoxValue v = value();
          entries.push_back({std::move(k), std::move(v)});
        }
        return BoxValue(std::move(entries));
      }
      case kReferenceList: {
        BoxReferenceList refs;
        const std::uint32_t n = u32();
        refs.box = utf8(byte());
        need(static_cast<std::uint64_t>(n) * 2);
        refs.keys.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) refs.keys.push_back(key());
        return BoxValue(std::move(refs));
      }
      case kDateTime:
        return BoxValue(BoxDateTime{integer(), std::nullopt});
      case kDateTimeWithZone: {
        const std::int64_t ms = integer();
        return BoxValue(BoxDateTime{ms, byte() != 0});
      }
      case kBigInt: {
        std::string text(raw(byte()));
        const std::size_t digitsFrom = (!text.empty() && text[0] == '-') ? 1 : 0;
        bool digits = text.size() > digitsFrom;
        for (std::size_t i = digitsFrom; i < text.size(); ++i)
          digits = digits && text[i] >= '0' && text[i] <= '9';
        if (!digits) throw BoxFormatError("a stored big integer is not a decimal number");
        return BoxValue(BoxBigInt{std::move(text)});
      }
      default:
        throw BoxFormatError("unknown value tag " + std::to_string(tag));
    }
  }

 private:
  Nesting::Level enter() { return m_nesting.enter("a stored value"); }

  const unsigned char* m_p;
  std::size_t m_pos = 0;
  std::size_t m_end;
  std::size_t m_readable;
  Nesting m_nesting;
};

}  // namespace

std::uint32_t BoxFrame::crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// Fills in the length of the frame begun at `start` and appends its checksum.
std::uint32_t closeBoxFrame(std::string& out, std::size_t start) {
  const std::uint64_t length = out.size() - start + 4;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(start);
    throw BoxFormatError("a value too large to store");
  }
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  const std::uint32_t crc = BoxFrame::crc32(std::string_view(out).substr(start));
  Writer(out).u32(crc);
  return static_cast<std::uint32_t>(length);
}

}  // namespace

std::uint32_t BoxFrame::append(std::string& out, const BoxKey& key, const BoxValue* value) {
  const std::size_t start = out.size();
  Writer writer(out);
  try {
    writer.u32(0);  // the length, filled in below
    writer.key(key);
    if (value != nullptr) writer.value(*value);
  } catch (...) {
    out.resize(start);
    throw;
  }
  return closeBoxFrame(out, start);
}

std::uint32_t BoxFrame::appendEncoded(std::string& out, const BoxKey& key, std::string_view value) {
  // Bytes put together by hand must read back as one value, or the file
  // would hold a frame with a good checksum that no one can open.
  Reader reader(value.data(), value.size());
  reader.skipValue();
  if (!reader.atEnd()) throw BoxFormatError("bytes follow the encoded value");
  const std::size_t start = out.size();
  // Length, key type, key length (or an integer key) and checksum besides
  // key text and value: one allocation for a value of any size.
  out.reserve(start + 13 + key.text().size() + value.size());
  Writer writer(out);
  try {
    writer.u32(0);  // the length, filled in below
    writer.key(key);
  } catch (...) {
    out.resize(start);
    throw;
  }
  writer.bytes(value);
  return closeBoxFrame(out, start);
}

void BoxFrame::beginList(std::string& out, std::size_t count) {
  Writer writer(out);
  writer.byte(kList);
  writer.u32(count);
}

namespace {

// Walking frames follows each length to the next frame, one dependent load at
// a time, which the processor cannot fetch ahead on its own; asking for the
// bytes a few kilobytes ahead keeps the walk from waiting on memory per frame.
class ReadAhead {
 public:
  explicit ReadAhead(std::string_view bytes) : m_bytes(bytes) {}
  void at(std::size_t pos) {
    const std::size_t target = std::min(m_bytes.size(), pos + kDistance);
    for (; m_next < target; m_next += kLine) __builtin_prefetch(m_bytes.data() + m_next);
  }

 private:
  static constexpr std::size_t kDistance = 4096;
  static constexpr std::size_t kLine = 64;
  std::string_view m_bytes;
  std::size_t m_next = 0;
};

// Checks the checksums of the leading whole frames all at once. A frame
// followed by its own little-endian CRC-32 has the fixed CRC-32 0x2144DF1C, and
// the CRC-32 of a concatenation follows from its parts' CRCs and lengths; so one
// pass over the file, which is several times faster than one call per small
// frame, confirms every frame when nothing is damaged. Damage sends the caller
// back to checking frame by frame.
struct ChecksumRun {
  std::size_t checkedEnd = 0;   // where the checked run ends (0 when the check fails)
  std::size_t wholeFrames = 0;  // frames whose length fits the file, checked or not
};

// Shifting a CRC over the zeros of a frame length is a linear map. zlib's
// crc32_combine_op computes it bit by bit, which costs more than checking the
// frame directly; a length that recurs gets a table of the map's values for
// each byte of the CRC, built from crc32_combine_op itself.
class FrameShifts {
 public:
  uLong apply(std::uint32_t length, uLong crc) {
    Shift& shift = length < kDirect ? m_direct[length] : m_others[length];
    if (shift.op == 0) shift.op = crc32_combine_gen(static_cast<z_off_t>(length));
    if (!shift.table) {
      if (++shift.uses < kUsesForTable) return crc32_combine_op(crc, 0, shift.op);
      shift.table = std::make_unique<std::uint32_t[]>(4 * 256);
      for (int part = 0; part < 4; ++part) {
        std::uint32_t* row = shift.table.get() + 256 * part;
        row[0] = 0;
        for (int bit = 0; bit < 8; ++bit) {
          const auto image =
              static_cast<std::uint32_t>(crc32_combine_op(uLong{1} << (8 * part + bit), 0, shift.op));
          for (int low = 0; low < (1 << bit); ++low) row[(1 << bit) | low] = row[low] ^ image;
        }
      }
    }
    const std::uint32_t* t = shift.table.get();
    const auto c = static_cast<std::uint32_t>(crc);
    return t[c & 0xFF] ^ t[256 + ((c >> 8) & 0xFF)] ^ t[512 + ((c >> 16) & 0xFF)] ^ t[768 + (c >> 24)];
  }

 private:
  static constexpr std::uint32_t kDirect = 4096;
  static constexpr std::uint32_t kUsesForTable = 32;
  struct Shift {
    uLong op = 0;
    std::uint32_t uses = 0;
    std::unique_ptr<std::uint32_t[]> table;
  };
  std::vector<Shift> m_direct = std::vector<Shift>(kDirect);
  std::unordered_map<std::uint32_t, Shift> m_others;
};

ChecksumRun checkAllChecksums(std::string_view bytes) {
  constexpr uLong kFrameResidue = 0x2144DF1C;
  FrameShifts shifts;
  uLong expected = 0;
  std::size_t pos = 0;
  std::size_t frames = 0;
  ReadAhead ahead(bytes);
  // The file's CRC-32 follows the walk a chunk behind, while the chunk's bytes
  // are still in the cache.
  constexpr std::size_t kChunk = 64 * 1024;
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  uLong actual = ::crc32_z(0L, Z_NULL, 0);
  std::size_t summed = 0;
  while (bytes.size() - pos >= 4) {
    ahead.at(pos);
    const std::uint32_t length = readU32(bytes.data() + pos);
    if (length < 8 || length - 4 > bytes.size() - pos - 4) break;
    expected = shifts.apply(length, expected) ^ kFrameResidue;
    pos += length;
    ++frames;
    if (pos - summed >= kChunk) {
      actual = ::crc32_z(actual, data + summed, pos - summed);
      summed = pos;
    }
  }
  actual = ::crc32_z(actual, data + summed, pos - summed);
  if (pos == 0 || actual != expected) {
    return {0, frames};
  }
  return {pos, frames};
}

}  // namespace

std::size_t BoxFrame::scan(std::string_view bytes, const std::function<void(std::size_t)>& onFrameCount,
                           const std::function<void(std::span<const Scanned>)>& onFrames) {
  const ChecksumRun run = checkAllChecksums(bytes);
  if (onFrameCount) onFrameCount(run.wholeFrames);
  const std::size_t checkedEnd = run.checkedEnd;
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  ReadAhead ahead(bytes);
  std::array<Scanned, kScanBatch> batch;
  std::size_t batched = 0;
  const auto flush = [&] {
    if (batched > 0) onFrames(std::span<const Scanned>(batch.data(), batched));
    batched = 0;
  };
  while (pos < size) {
    if (size - pos < 4) break;
    ahead.at(pos);
    const std::uint32_t length = readU32(bytes.data() + pos);
    if (length < 8 || length - 4 > size - pos - 4) break;
    if (pos + length > checkedEnd) {
      const std::uint32_t stored = readU32(bytes.data() + pos + length - 4);
      if (crc32(bytes.substr(pos, length - 4)) != stored) break;
    }

    const std::string_view body = bytes.substr(pos + 4, length - 8);
    Reader reader(body.data(), body.size(), size - pos - 4);
    Scanned& frame = batch[batched];
    frame = Scanned{reader.keyView(), std::nullopt, pos, length};
    // Bytes left before the checksum make a value; none make a deletion.
    if (!reader.atEnd()) {
      const std::size_t valueStart = reader.position();
      const auto* start = reinterpret_cast<const unsigned char*>(body.data());
      QuickValueCheck quick(start + valueStart, start + body.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data() + size));
      if (!quick.value()) reader.skipValue();
      frame.value = body.substr(valueStart);
    }
    if (++batched == kScanBatch) flush();
    pos += length;
  }
  flush();
  return pos;
}

std::size_t BoxFrame::readAll(std::string_view bytes, const std::function<void(Decoded&&)>& onFrame) {
  return scan(bytes, {}, [&onFrame](std::span<const Scanned> frames) {
    for (const Scanned& frame : frames)
      onFrame(Decoded{frame.key.toKey(), frame.value, frame.offset, frame.length});
  });
}

std::string BoxFrame::encodeValue(const BoxValue& value) {
  std::string out;
  Writer(out).value(value);
  return out;
}

BoxValue BoxFrame::decodeValue(std::string_view bytes) {
  Reader reader(bytes.data(), bytes.size());
  return reader.value();
}

}  // namespace zelk
