#pragma once

// Every word this program puts on the wire about the platform it runs on comes
// from here, so that a Linux build never calls itself Windows.

// The application's version name and build number, fixed when the program is
// built. The one place they are written: the top-level CMakeLists.txt reads
// both from here for the project and the Windows version resource.
#define ZELK_APP_VERSION "1.0.454"
#define ZELK_APP_BUILD_NUMBER "1128"

namespace zelk {

inline constexpr const char* kAppVersion = ZELK_APP_VERSION;
inline constexpr const char* kAppBuildNumber = ZELK_APP_BUILD_NUMBER;
// Both as the version resource has them, as the update check reads them.
inline constexpr const char* kAppProductVersion = ZELK_APP_VERSION "+" ZELK_APP_BUILD_NUMBER;

#ifdef _WIN32
// The platform's name in the user agent.
inline constexpr const char* kPlatformName = "Windows";
// The platform's key in query parameters, device records and cache keys.
inline constexpr const char* kPlatformKey = "windows";
#else
inline constexpr const char* kPlatformName = "Linux";
inline constexpr const char* kPlatformKey = "linux";
#endif

}  // namespace zelk
