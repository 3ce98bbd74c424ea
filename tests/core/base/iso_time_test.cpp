/*
 * Checks that isoUtc and parseIsoTime undo each other to the microsecond, then tries the parser
 * alone on offsets, a missing zone and bad input.
 */
#include <gtest/gtest.h>

#include "core/base/iso_time.h"

using namespace zelk;

TEST(IsoTime, FormatsMillisAndMicrosOnlyWhenNonZero) {
  struct Row {
    const char* name;
    long long micros;
    const char* text;
  } rows[] = {
      {"whole second", 1'765'653'485'000'000, "2025-12-13T19:18:05.000Z"},
      {"millis", 1'765'653'485'123'000, "2025-12-13T19:18:05.123Z"},
      {"micros", 1'765'653'485'123'456, "2025-12-13T19:18:05.123456Z"},
      {"before epoch", -1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& row : rows) {
    // The row at -1 must borrow from the second before the epoch: 23:59:59 plus 999,999
    // microseconds, not a negative fraction.
    const WallTime t{std::chrono::microseconds(row.micros)};
    EXPECT_EQ(isoUtc(t).toStdString(), row.text) << row.name;
    EXPECT_EQ(parseIsoTime(QString::fromLatin1(row.text)), t) << row.name;
  }
}

TEST(IsoTime, ReadsAnyIsoDateTime) {
  EXPECT_EQ(parseIsoTime(QStringLiteral("2025-12-13T20:18:05+01:00")),
            parseIsoTime(QStringLiteral("2025-12-13T19:18:05Z")));
  // Only acceptance is checked here, not which zone applies.
  EXPECT_TRUE(parseIsoTime(QStringLiteral("2025-12-13T19:18:05")).has_value());
  EXPECT_FALSE(parseIsoTime(QStringLiteral("yesterday")).has_value());
  EXPECT_FALSE(parseIsoTime(QStringLiteral("2025-13-40T19:18:05Z")).has_value());
}
