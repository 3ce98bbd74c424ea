#include "core/base/win32/system_program.h"

#include <windows.h>

#include <stdexcept>

namespace zelk::win32 {

std::wstring systemProgram(const std::wstring& relative) {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("the system folder is unknown");
  return std::wstring(folder, length) + L"\\" + relative;
}

}  // namespace zelk::win32
