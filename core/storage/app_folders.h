#pragma once

#include <QString>

namespace zelk {

// The folders the application keeps its files in. Each call creates the folder
// (with its parents, new ones private to the user) when it is missing and returns
// its absolute, canonical path. Creation failures throw FileIoError.
namespace AppFolders {

// Company and product name, the two levels below the platform's data folder.
inline constexpr const char* kCompany = "online.zelk";
inline constexpr const char* kProduct = "Zelk";

// The application-support folder: on Linux $XDG_DATA_HOME (default
// ~/.local/share) joined with "online.zelk" and "Zelk"; on Windows the roaming
// application-data folder joined with the same two names.
QString appSupport();
// The same path without touching the disk (not canonical).
QString appSupportPath();

// The system's folder for the user's application data, the two names go below
// (each system's file: posix/posix_app_folders.cpp, windows_app_folders.cpp).
QString platformDataRoot();

// The user's Documents folder as the platform reports it; the boxes live here.
QString documents();

// "logs" inside the application-support folder, for the connection log files.
QString logs();

}  // namespace AppFolders

}  // namespace zelk
