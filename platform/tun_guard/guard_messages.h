#pragma once

#include <QString>

namespace zelk {

// The firewall guard (in the host) and the elevation that prepares it say
// what failed in English; this is the same text in the user's language. A
// text that ends in a detail (a path, the firewall's own words) keeps the
// detail as it is. Texts it does not know are returned unchanged.
QString localizedGuardMessage(const QString& message);

}  // namespace zelk
