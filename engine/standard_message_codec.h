#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#ifdef QT_CORE_LIB
#include <QByteArray>
#endif

#include "engine/channel_value.h"

namespace zelk::engine {

// Raised when bytes do not form a value of the codec.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The standard message codec's binary layout (little-endian): one type byte,
// then the payload; sizes take 1, 3 or 5 bytes; a double is aligned to 8 bytes
// from the start of the message. Only the kinds of ChannelValue are accepted.
// The codec works on byte strings; the Qt forms are thin adapters.
class StandardMessageCodec {
 public:
  static std::string encodeBytes(const ChannelValue& value);
  // Throws CodecError on malformed input or trailing bytes.
  static ChannelValue decodeBytes(std::string_view bytes);

  // Incremental forms used by the method codec.
  static void write(std::string& out, const ChannelValue& value);
  static ChannelValue read(std::string_view bytes, std::size_t& pos);

#ifdef QT_CORE_LIB
  static QByteArray encode(const ChannelValue& value) {
    return QByteArray::fromStdString(encodeBytes(value));
  }
  static ChannelValue decode(const QByteArray& bytes) {
    return decodeBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }
#endif
};

}  // namespace zelk::engine
