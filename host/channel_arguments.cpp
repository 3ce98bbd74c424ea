#include "host/channel_arguments.h"

namespace zelk::host {

namespace {

// The length of the well-formed sequence at `p`, or 0 when there is none;
// `consumed` gets the bytes one replacement character stands for (the
// maximal subpart of a sequence, at least one byte).
std::size_t validUtf8Sequence(const unsigned char* p, const unsigned char* end, std::size_t& consumed) {
  const unsigned char lead = *p;
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    consumed = 1;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead == 0xE0) {
    needed = 2;
    low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    needed = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    needed = 2;
  } else if (lead == 0xF0) {
    needed = 3;
    low = 0x90;
  } else if (lead == 0xF4) {
    needed = 3;
    high = 0x8F;  // nothing above U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    needed = 3;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= needed && p + i < end; ++i) {
    const unsigned char byte = p[i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) break;
  }
  consumed = i;
  return i > needed ? i : 0;
}

}  // namespace

const engine::ChannelValue* findArgument(const engine::ChannelValue& arguments, std::string_view key) {
  return arguments.find(key);
}

std::string readTextArgument(const engine::ChannelValue& arguments, std::string_view key) {
  const engine::ChannelValue* value = findArgument(arguments, key);
  const std::string* text = value == nullptr ? nullptr : value->asString();
  if (text == nullptr) return {};
  if (isValidUtf8(*text)) return *text;
  std::string repaired;
  const auto* p = reinterpret_cast<const unsigned char*>(text->data());
  const auto* end = p + text->size();
  while (p < end) {
    std::size_t consumed = 0;
    if (validUtf8Sequence(p, end, consumed) != 0) {
      repaired.append(reinterpret_cast<const char*>(p), consumed);
    } else {
      repaired += "\xEF\xBF\xBD";  // U+FFFD
    }
    p += consumed;
  }
  return repaired;
}

std::string readStrictTextArgument(const engine::ChannelValue& arguments, std::string_view key) {
  const engine::ChannelValue* value = findArgument(arguments, key);
  const std::string* text = value == nullptr ? nullptr : value->asString();
  if (text == nullptr || !isValidUtf8(*text)) return {};
  return *text;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::size_t consumed = 0;
    if (validUtf8Sequence(p, end, consumed) == 0) return false;
    p += consumed;
  }
  return true;
}

}  // namespace zelk::host
