#pragma once

#include <QString>
#include <QStringList>

namespace zelk {

// The allowed-subnets text: entries split on white space, commas and
// semicolons, each a private IPv4 or unique-local IPv6 network with a prefix
// length. Returns the distinct entries in first-seen order, as written; throws
// FormatError with the user text.
QStringList parseSharingNetworks(const QString& text);

}  // namespace zelk
