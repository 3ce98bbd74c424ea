#pragma once

#include <QString>

#include "core/base/clock.h"
#include "features/connections/models/connection.h"

namespace zelk {

// Every connection of the snapshot in the core's order as CSV: a header line,
// ten fields a line, texts quoted with inner quotes doubled, each line ending
// in a line feed.
QString connectionsCsv(const ConnectionsSnapshot& snapshot, WallTime now);

}  // namespace zelk
