#include "core/base/win32/console_text.h"

#include <windows.h>

namespace zelk::win32 {

std::wstring fromCodePage(const std::string& bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), length);
  return wide;
}

std::wstring fromConsoleCodePage(const std::string& bytes) { return fromCodePage(bytes, CP_OEMCP); }

}  // namespace zelk::win32
