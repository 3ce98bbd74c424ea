#include "core/api/platform_words.h"

namespace zelk {

const bool kWindowsBuild = false;
const char* const kPlatformName = "Linux";
const char* const kPlatformKey = "linux";
const char* const kCoreProgramFile = "mihomo";
const char* const kSharingCoreProgramFile = "zelk-share";
const char* const kSharingServiceToolFile = "zelk-sharing-service";
const char* const kTunDeviceName = "TUN";
const char* const kPingOnceArguments[4] = {"-c", "1", "-W", "3"};
// Debian's package of the font.
const char* const kSystemIconFontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

}  // namespace zelk
