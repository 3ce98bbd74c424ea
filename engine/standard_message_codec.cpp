#include "engine/standard_message_codec.h"

#include <cstring>

#include <QtEndian>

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

template <typename T>
void writeRaw(QByteArray& out, T value) {
  const T le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

void writeSize(QByteArray& out, std::size_t size) {
  if (size < 254) {
    out.append(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.append(static_cast<char>(254));
    writeRaw<quint16>(out, static_cast<quint16>(size));
  } else {
    out.append(static_cast<char>(255));
    writeRaw<quint32>(out, static_cast<quint32>(size));
  }
}

void writeValue(QByteArray& out, const ChannelValue& value) {
  switch (value.kind()) {
    case ChannelValue::Kind::Null:
      out.append(static_cast<char>(kNull));
      break;
    case ChannelValue::Kind::Bool:
      out.append(static_cast<char>(*value.asBool() ? kTrue : kFalse));
      break;
    case ChannelValue::Kind::Int32:
      out.append(static_cast<char>(kInt32));
      writeRaw<qint32>(out, *value.asInt32());
      break;
    case ChannelValue::Kind::Int64:
      out.append(static_cast<char>(kInt64));
      writeRaw<qint64>(out, *value.asInt64());
      break;
    case ChannelValue::Kind::Double: {
      out.append(static_cast<char>(kDouble));
      while (out.size() % 8 != 0) out.append('\0');
      quint64 bits = 0;
      const double d = *value.asDouble();
      std::memcpy(&bits, &d, sizeof bits);
      writeRaw<quint64>(out, bits);
      break;
    }
    case ChannelValue::Kind::String: {
      const std::string& text = *value.asString();
      out.append(static_cast<char>(kString));
      writeSize(out, text.size());
      out.append(text.data(), static_cast<qsizetype>(text.size()));
      break;
    }
    case ChannelValue::Kind::List: {
      const ChannelList& list = *value.asList();
      out.append(static_cast<char>(kList));
      writeSize(out, list.size());
      for (const auto& item : list) writeValue(out, item);
      break;
    }
    case ChannelValue::Kind::Map: {
      const ChannelMap& map = *value.asMap();
      out.append(static_cast<char>(kMap));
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
  Reader(const QByteArray& bytes, qsizetype& pos) : m_bytes(bytes), m_pos(pos) {}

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
        return static_cast<std::int32_t>(raw<qint32>());
      case kInt64:
        return static_cast<std::int64_t>(raw<qint64>());
      case kDouble: {
        while (m_pos % 8 != 0) byte();
        const quint64 bits = raw<quint64>();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case kString: {
        const std::size_t size = this->size();
        need(size);
        std::string text(m_bytes.constData() + m_pos, size);
        m_pos += static_cast<qsizetype>(size);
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
    if (static_cast<std::size_t>(m_bytes.size() - m_pos) < count) throw CodecError("message ends early");
  }
  char byte() {
    need(1);
    return m_bytes[m_pos++];
  }
  template <typename T>
  T raw() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, m_bytes.constData() + m_pos, sizeof value);
    m_pos += sizeof value;
    return qFromLittleEndian(value);
  }
  std::size_t size() {
    const auto first = static_cast<unsigned char>(byte());
    if (first < 254) return first;
    if (first == 254) return raw<quint16>();
    return raw<quint32>();
  }

  const QByteArray& m_bytes;
  qsizetype& m_pos;
};

}  // namespace

void StandardMessageCodec::write(QByteArray& out, const ChannelValue& value) { writeValue(out, value); }

ChannelValue StandardMessageCodec::read(const QByteArray& bytes, qsizetype& pos) {
  return Reader(bytes, pos).value(0);
}

QByteArray StandardMessageCodec::encode(const ChannelValue& value) {
  QByteArray out;
  writeValue(out, value);
  return out;
}

ChannelValue StandardMessageCodec::decode(const QByteArray& bytes) {
  qsizetype pos = 0;
  ChannelValue value = read(bytes, pos);
  if (pos != bytes.size()) throw CodecError("trailing bytes after value");
  return value;
}

}  // namespace zelk::engine
