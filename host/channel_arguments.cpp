#include "host/channel_arguments.h"

#include <QString>

namespace zelk::host {

const engine::ChannelValue* findArgument(const engine::ChannelValue& arguments, std::string_view key) {
  return arguments.find(key);
}

std::string readTextArgument(const engine::ChannelValue& arguments, std::string_view key) {
  const engine::ChannelValue* value = findArgument(arguments, key);
  const std::string* text = value == nullptr ? nullptr : value->asString();
  if (text == nullptr) return {};
  if (isValidUtf8(*text)) return *text;
  return QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).toStdString();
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
    const unsigned char c = *p;
    int extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace zelk::host
