#pragma once

// Every word that differs by the system this build is for comes from here: the
// words put on the wire about it (so that a Linux build never calls itself
// Windows), the names of the programs it ships and starts, and the arguments
// of the system's own programs. Each system's values are in its own file,
// which CMake picks (posix/posix_platform_words.cpp,
// windows_platform_words.cpp; library zelk_platform_words): no file asks an
// #if of its own.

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

// Whether this build is the Windows program (else the Linux one).
extern const bool kWindowsBuild;

// The platform's name in the user agent ("Windows", "Linux").
extern const char* const kPlatformName;
// The platform's key in query parameters, device records and cache keys
// ("windows", "linux").
extern const char* const kPlatformKey;

// The file names of the programs the package ships beside this one.
extern const char* const kCoreProgramFile;
extern const char* const kSharingCoreProgramFile;
extern const char* const kSharingServiceToolFile;

// The name the TUN device goes by: Windows' adapter is WinTun, Linux has its
// kernel's TUN device.
extern const char* const kTunDeviceName;

// The system's ping for one echo with a three-second wait, before the host.
extern const char* const kPingOnceArguments[4];

// Where the system keeps its copy of the icon font, for a program run without
// its asset folder; empty where there is none.
extern const char* const kSystemIconFontPath;

}  // namespace zelk
