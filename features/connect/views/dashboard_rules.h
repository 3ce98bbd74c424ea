#pragma once

#include <cstdint>

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>

#include "core/mihomo/mihomo_state.h"

namespace zelk {

// What the hero's big button does and looks like, the first matching case of
// preflight, recovery, connected or protected, connecting, disconnecting, else connect.
enum class HeroAction { none, connect, reconnect, disconnect };
enum class HeroTone { blue, red };

struct HeroButtonModel {
  QString label;  // in the language of the context it was made for
  bool enabled = true;
  bool busy = false;  // a busy indicator in place of the icon
  HeroTone tone = HeroTone::blue;
  HeroAction action = HeroAction::connect;
};

HeroButtonModel heroButtonModel(MihomoStatus status, bool checking, bool protection,
                                const QObject* context = nullptr);

// The speed test may start only on a connected core with no run going on.
bool speedTestRunEnabled(MihomoStatus status, bool running);

// A value and its unit, as the metric cells show them.
struct MetricText {
  QString value;
  QString unit;
  bool operator==(const MetricText&) const = default;
};

// Bytes per second: the whole number in "B/s" below 1024, one decimal in
// "KB/s" below 1024 * 1024, one decimal in "MB/s" from there.
MetricText rateValue(std::int64_t bytesPerSecond);
// Whole milliseconds; "—" below 1 (untested).
QString latencyValue(std::int64_t latencyMs);
enum class LatencyClass { untested, fast, medium, slow };
LatencyClass latencyClass(std::int64_t latencyMs);
QColor latencyColor(LatencyClass latency);
// The month's bytes in whole GiB, rounded to the nearest.
QString monthTotalValue(std::int64_t bytes);

// The page's layout rules, from the map area's height and the text scale.
bool statsStripVisible(int mapAreaHeight);
bool trafficChartCompact(int mapAreaHeight);
bool speedTestCardCompact(int cardHeight);
// 104, or 128 when a 12-point text grows beyond 15 points.
int outletCardHeight(qreal textScale);
// The picker buttons drop their labels when the outlet section (four sevenths
// of what the separators leave) is narrower than 55 twelve-point texts.
bool outletButtonsCompact(int cardWidth, qreal textScale);

// The language switcher's options: "system" first, then the 16 languages.
struct LanguageOption {
  QString code;
  QString label;
  bool operator==(const LanguageOption&) const = default;
};
QList<LanguageOption> languageOptions(const QString& pageLanguage, const QObject* context = nullptr);

}  // namespace zelk
