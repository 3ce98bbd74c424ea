#include "engine/win32/app_module.h"

#include <windows.h>

namespace zelk::engine::win32 {

bool pinThisModule() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&pinThisModule), &module) != FALSE;
}

}  // namespace zelk::engine::win32
