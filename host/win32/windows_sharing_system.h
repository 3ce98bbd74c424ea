#pragma once

#include <optional>
#include <string>

#include "host/physical_network.h"

struct sockaddr;

namespace zelk::host::win32 {

// Whether the maker's background service "ZelkNetworkSharing" is installed
// (running or not); nothing when the service manager cannot tell.
std::optional<bool> backgroundServiceInstalled();

// The physical Ethernet or Wi-Fi adapter with the best default route, from
// the system's adapter list and route table; nothing when there is none or
// the system cannot be asked.
std::optional<PhysicalNetwork> findPhysicalNetwork();

// The text form of an IPv4 or IPv6 socket address (no zone index); the empty
// text for any other family.
std::string addressText(const sockaddr* address);

// UTF-16 to UTF-8, invalid units replaced; empty for a missing text.
std::string narrowText(const wchar_t* text);

// The sharing helper beside a program: its folder (the path cut before the
// last "\" or "/", or the whole path without either) and "\zelk-share.exe".
std::u16string sharingHelperPathBeside(const std::u16string& executablePath);
// The same for the running program; nothing when its path cannot be read.
std::optional<std::u16string> sharingHelperPath();

}  // namespace zelk::host::win32
