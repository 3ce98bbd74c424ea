#pragma once

// Every word this program puts on the wire about the platform it runs on comes
// from here, so that a Linux build never calls itself Windows.

namespace zelk {

// The application's version name, fixed when the program is built.
inline constexpr const char* kAppVersion = "1.0.454";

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
