#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/storage/box_value.h"

namespace zelk {

// The byte format of box files. A file is a plain run of frames:
//   length (u32 LE, whole frame) | key type (0 int, 1 text) | key | [tagged value] | CRC-32 (u32 LE)
// A frame without a value deletes its key. The format binds: files written by
// earlier runs must stay readable, and ours readable by them.
class BoxFrame {
 public:
  // One whole frame as read from a file.
  struct Decoded {
    BoxKey key;
    // The checked bytes of the tagged value, up to the checksum (decodeValue
    // reads them); absent for a deletion.
    std::optional<std::string_view> value;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // A frame's key as it lies in the file: text keys point into the scanned bytes.
  struct KeyView {
    std::string_view text;  // empty for an integer key
    std::uint32_t integer = 0;
    bool isInteger = false;

    static KeyView of(const BoxKey& key) {
      return key.isInteger() ? KeyView{{}, key.integerKey(), true} : KeyView{key.text(), 0, false};
    }
    BoxKey toKey() const { return isInteger ? BoxKey::integer(integer) : BoxKey(std::string(text)); }
    bool operator==(const KeyView& other) const {
      return isInteger == other.isInteger && integer == other.integer && text == other.text;
    }
  };

  // One whole frame as scanned in place; every view points into the scanned bytes.
  struct Scanned {
    KeyView key;
    std::optional<std::string_view> value;  // as in Decoded
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // Lists and maps hold values down to this many levels. Deeper values are
  // refused when written and when read, so that a crafted file cannot exhaust
  // the stack of every walk over its values.
  static constexpr int kMaxNesting = 256;

  // Appends one frame (a deletion when `value` is null) to `out` and returns its
  // length. Throws BoxFormatError for a key or value the format cannot hold.
  static std::uint32_t append(std::string& out, const BoxKey& key, const BoxValue* value);
  // The same with the value already encoded (one tagged value, as encodeValue
  // and beginList give it). Throws BoxFormatError, appending nothing, when the
  // bytes are not exactly one readable value.
  static std::uint32_t appendEncoded(std::string& out, const BoxKey& key, std::string_view value);

  // Reads the frames of a whole file in order. Stops at the first frame that is
  // cut short or fails its checksum and returns that offset (the size of
  // `bytes` when every frame was whole). A frame with a good checksum whose key
  // or value cannot be read throws BoxFormatError. Values are checked in place
  // but not built, so that opening a large box costs little more than reading it.
  static std::size_t readAll(std::string_view bytes, const std::function<void(Decoded&&)>& onFrame);
  // As readAll, without copying keys, handing the frames over in batches of
  // up to kScanBatch (so that the caller can overlap its work on several).
  // `onFrameCount` is called once, before any frame, with an upper bound of
  // the frames that will follow.
  static constexpr std::size_t kScanBatch = 64;
  static std::size_t scan(std::string_view bytes, const std::function<void(std::size_t)>& onFrameCount,
                          const std::function<void(std::span<const Scanned>)>& onFrames);

  // One tagged value on its own (the value part of a frame).
  static std::string encodeValue(const BoxValue& value);
  // Starts the encoding of an untyped list of `count` values; the encodings
  // of the values follow it in order. A list put together this way from
  // values encoded once reads as the list of those values.
  static void beginList(std::string& out, std::size_t count);
  // Reads the first tagged value of `bytes`; what follows it is ignored.
  static BoxValue decodeValue(std::string_view bytes);

  static std::uint32_t crc32(std::string_view bytes);
};

}  // namespace zelk
