#include "features/connections/services/connections_csv.h"

#include <algorithm>

namespace zelk {

namespace {

QString csvQuoted(QString text) {
  text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace

QString connectionsCsv(const ConnectionsSnapshot& snapshot, WallTime now) {
  QString csv =
      QStringLiteral("Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration\n");
  for (const Connection& c : snapshot.connections) {
    // A start in the future (a clock set back) reads as no time at all.
    const auto seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - c.start).count());
    const QStringList fields = {
        csvQuoted(c.process),     QString::number(c.pid),      csvQuoted(c.targetHost()),
        csvQuoted(c.targetIp()),  csvQuoted(c.rule),           csvQuoted(c.outbound()),
        csvQuoted(c.network),     QString::number(c.download), QString::number(c.upload),
        QString::number(seconds),
    };
    csv += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
  }
  return csv;
}

}  // namespace zelk
