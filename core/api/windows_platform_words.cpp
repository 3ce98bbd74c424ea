#include "core/api/platform_words.h"

namespace zelk {

const bool kWindowsBuild = true;
const char* const kPlatformName = "Windows";
const char* const kPlatformKey = "windows";
const char* const kCoreProgramFile = "mihomo.exe";
const char* const kSharingCoreProgramFile = "zelk-share.exe";
const char* const kSharingServiceToolFile = "zelk-sharing-service.exe";
const char* const kTunDeviceName = "WinTun";
const char* const kPingOnceArguments[4] = {"-n", "1", "-w", "3000"};
const char* const kSystemIconFontPath = "";

}  // namespace zelk
