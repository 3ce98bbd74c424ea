#pragma once

#include <QString>

namespace zelk {

// The user name of every loopback listener the program guards with a
// password of its own (the IP lookup's port, the map-source listener): the
// password alone is the secret.
inline constexpr char kLoopbackProxyUser[] = "zelk";

// `bytes` bytes of the system's secure random source as base64url without
// padding. Throws std::runtime_error when the source fails.
QString randomToken(int bytes);

}  // namespace zelk
