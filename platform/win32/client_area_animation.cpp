#include "platform/win32/client_area_animation.h"

#include <windows.h>

namespace zelk::win32 {

std::optional<bool> clientAreaAnimation() {
  BOOL animated = TRUE;
  if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animated, 0)) return std::nullopt;
  return animated != FALSE;
}

bool setClientAreaAnimation(bool animated) {
  // The value travels in the pointer argument for this setting.
  return SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0,
                               reinterpret_cast<PVOID>(static_cast<UINT_PTR>(animated ? TRUE : FALSE)),
                               0) != FALSE;
}

}  // namespace zelk::win32
