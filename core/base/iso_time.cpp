#include "core/base/iso_time.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace zelk {

QString isoUtc(WallTime time) {
  const qint64 micros = time.time_since_epoch().count();
  qint64 ms = micros / 1000;
  qint64 rest = micros % 1000;
  if (rest < 0) {
    rest += 1000;
    ms -= 1;
  }
  const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (rest != 0) text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  text += QLatin1Char('Z');
  return text;
}

std::optional<WallTime> parseIsoTime(const QString& text) {
  // Qt reads only milliseconds; keep the extra fraction digits ourselves.
  static const QRegularExpression re(QStringLiteral(
      R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?(Z|[+-]\d{2}:?\d{2})?$)"));
  const auto m = re.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  QString base = m.captured(1) + QLatin1Char('T') + m.captured(2);
  if (m.captured(2).size() == 5) base += QStringLiteral(":00");
  QString zone = m.captured(4);
  QDateTime dt;
  if (zone.isEmpty() || zone == QLatin1String("Z")) {
    dt = QDateTime::fromString(base, Qt::ISODate);
    dt.setTimeSpec(Qt::UTC);
  } else {
    if (zone.size() == 5) zone.insert(3, QLatin1Char(':'));
    dt = QDateTime::fromString(base + zone, Qt::ISODate);
  }
  if (!dt.isValid()) return std::nullopt;
  QString frac = m.captured(3);
  qint64 micros = 0;
  if (!frac.isEmpty()) {
    frac = frac.left(6).leftJustified(6, QLatin1Char('0'));
    micros = frac.toLongLong();
  }
  return WallTime(std::chrono::microseconds(dt.toMSecsSinceEpoch() * 1000 + micros));
}

QString localDayKey(WallTime time) {
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace zelk
