#pragma once

#include <string_view>

#include <QString>

namespace zelk {

// Identities made for servers, accounts and sharing entries, on OpenSSL's
// random source and SHA-1. All in lower case.

// A random RFC 4122 version-4 UUID, 8-4-4-4-12.
QString deploymentRandomUuid();
// The RFC 4122 version-5 UUID of `name` (UTF-8) in the given namespace UUID.
QString deploymentNameUuid(std::string_view namespaceUuid, std::string_view name);
// A Reality short id: 4 random bytes as 8 hex digits.
QString deploymentShortId();

}  // namespace zelk
