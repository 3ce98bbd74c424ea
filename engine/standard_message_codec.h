#pragma once

#include <optional>
#include <stdexcept>

#include <QByteArray>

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
class StandardMessageCodec {
 public:
  static QByteArray encode(const ChannelValue& value);
  // Throws CodecError on malformed input or trailing bytes.
  static ChannelValue decode(const QByteArray& bytes);

  // Incremental forms used by the method codec.
  static void write(QByteArray& out, const ChannelValue& value);
  static ChannelValue read(const QByteArray& bytes, qsizetype& pos);
};

}  // namespace zelk::engine
