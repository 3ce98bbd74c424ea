#include "engine/standard_message_codec.h"

#include <cstring>

namespace zelk::engine {

namespace {

enum Tag : unsigned char {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 6,
  kString = 7,
  kList = 12,
  kMap = 13,
};

// Deeper nesting than any channel sends; it keeps a hostile message from
// exhausting the stack.
constexpr int kMaxDepth = 256;

// Little-endian whatever the machine's order.
template <typename T>
void writeRaw(std::string& out, T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void writeSize(std::string& out, std::size_t size) {
  if (size < 254) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(254));
    writeRaw<std::uint16_t>(out, static_cast<std::uint16_t>(size));
  } else {
    out.push_back(static_cast<char>(255));
    writeRaw<std::uint32_t>(out, static_cast<std::uint32_t>(size));
  }
}

void writeValue(std::string& out, const ChannelValue& value) {
  switch (value.kind()) {
    case ChannelValue::Kind::Null:
      out.push_back(static_cast<char>(kNull));
      break;
    case ChannelValue::Kind::Bool:
      out.push_back(static_cast<char>(*value.asBool() ? kTrue : kFalse));
      break;
    case ChannelValue::Kind::Int32:
      out.push_back(static_cast<char>(kInt32));
      writeRaw<std::int32_t>(out, *value.asInt32());
      break;
    case ChannelValue::Kind::Int64:
      out.push_back(static_cast<char>(kInt64));
      writeRaw<std::int64_t>(out, *value.asInt64());
      break;
    case ChannelValue::Kind::Double: {
      out.push_back(static_cast<char>(kDouble));
      while (out.size() % 8 != 0) out.push_back('\0');
      std::uint64_t bits = 0;
      const double d = *value.asDouble();
      std::memcpy(&bits, &d, sizeof bits);
      writeRaw<std::uint64_t>(out, bits);
      break;
    }
    case ChannelValue::Kind::String: {
      const std::string& text = *value.asString();
      out.push_back(static_cast<char>(kString));
      writeSize(out, text.size());
      out.append(text);
      break;
    }
    case ChannelValue::Kind::List: {
      const ChannelList& list = *value.asList();
      out.push_back(static_cast<char>(kList));
      writeSize(out, list.size());
      for (const auto& item : list) writeValue(out, item);
      break;
    }
    case ChannelValue::Kind::Map: {
      const ChannelMap& map = *value.asMap();
      out.push_back(static_cast<char>(kMap));
      writeSize(out, map.size());
      for (const auto& [key, item] : map.entries()) {
        writeValue(out, key);
        writeValue(out, item);
      }
      break;
    }
  }
}

class Reader {
 public:
  Reader(std::string_view bytes, std::size_t& pos) : m_bytes(bytes), m_pos(pos) {}

  ChannelValue value(int depth) {
    if (depth > kMaxDepth) throw CodecError("value nested too deeply");
    const auto tag = static_cast<unsigned char>(byte());
    switch (tag) {
      case kNull:
        return {};
      case kTrue:
        return true;
      case kFalse:
        return false;
      case kInt32:
        return static_cast<std::int32_t>(raw<std::int32_t>());
      case kInt64:
        return static_cast<std::int64_t>(raw<std::int64_t>());
      case kDouble: {
        while (m_pos % 8 != 0) byte();
        const std::uint64_t bits = raw<std::uint64_t>();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case kString: {
        const std::size_t size = this->size();
        need(size);
        std::string text(m_bytes.substr(m_pos, size));
        m_pos += size;
        return ChannelValue(std::move(text));
      }
      case kList: {
        const std::size_t count = this->size();
        need(count);  // every item takes at least one byte
        ChannelList list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) list.push_back(value(depth + 1));
        return list;
      }
      case kMap: {
        const std::size_t count = this->size();
        need(count * 2);
        ChannelMap map;
        for (std::size_t i = 0; i < count; ++i) {
          ChannelValue key = value(depth + 1);
          map.insert(std::move(key), value(depth + 1));
        }
        return map;
      }
      default:
        throw CodecError("unsupported value type " + std::to_string(tag));
    }
  }

 private:
  void need(std::size_t count) const {
    if (m_bytes.size() - m_pos < count) throw CodecError("message ends early");
  }
  char byte() {
    need(1);
    return m_bytes[m_pos++];
  }
  template <typename T>
  T raw() {
    need(sizeof(T));
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bits |= std::uint64_t{static_cast<unsigned char>(m_bytes[m_pos + i])} << (8 * i);
    }
    m_pos += sizeof(T);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::size_t size() {
    const auto first = static_cast<unsigned char>(byte());
    if (first < 254) return first;
    if (first == 254) return raw<std::uint16_t>();
    return raw<std::uint32_t>();
  }

  std::string_view m_bytes;
  std::size_t& m_pos;
};

}  // namespace

void StandardMessageCodec::write(std::string& out, const ChannelValue& value) { writeValue(out, value); }

ChannelValue StandardMessageCodec::read(std::string_view bytes, std::size_t& pos) {
  return Reader(bytes, pos).value(0);
}

std::string StandardMessageCodec::encodeBytes(const ChannelValue& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

ChannelValue StandardMessageCodec::decodeBytes(std::string_view bytes) {
  std::size_t pos = 0;
  ChannelValue value = read(bytes, pos);
  if (pos != bytes.size()) throw CodecError("trailing bytes after value");
  return value;
}

}  // namespace zelk::engine
