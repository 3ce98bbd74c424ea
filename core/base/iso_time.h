#pragma once

#include <optional>

#include <QString>

#include "core/base/clock.h"

namespace zelk {

// Stored and logged times: UTC, milliseconds always, microseconds only when
// they are not zero, e.g. 2026-12-13T19:18:05.123Z or 2026-12-13T19:18:05.123456Z.
QString isoUtc(WallTime time);

// Reads any ISO-8601 date-time (with or without zone; no zone means UTC).
std::optional<WallTime> parseIsoTime(const QString& text);

// Local calendar day key: yyyy-MM-dd.
QString localDayKey(WallTime time);

}  // namespace zelk
