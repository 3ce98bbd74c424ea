#include "tools/core/knobs.h"

#include <QStringList>

namespace zelk::standin {

Knobs Knobs::fromEnvironment() {
  return parse(qEnvironmentVariable("ZELK_STANDIN_FAULTS"), qEnvironmentVariable("ZELK_STANDIN_HOSTS"),
               qEnvironmentVariable("ZELK_STANDIN_CA"));
}

Knobs Knobs::parse(const QString& faults, const QString& hosts, const QString& caFile) {
  Knobs k;
  for (const QString& raw : faults.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString item = raw.trimmed();
    const qsizetype eq = item.indexOf(QLatin1Char('='));
    const QString key = eq < 0 ? item : item.left(eq).trimmed();
    const QString value = eq < 0 ? QString() : item.mid(eq + 1).trimmed();
    if (key == QLatin1String("exit-at-start") || key == QLatin1String("exit-at-start-loud")) {
      k.exitAtStart = true;
      k.exitAtStartLoud = key.endsWith(QLatin1String("loud"));
      bool ok = false;
      const int code = value.toInt(&ok);
      if (ok) k.exitCode = code;
    } else if (key == QLatin1String("ignore-sigterm")) {
      k.ignoreSigterm = true;
    } else if (key == QLatin1String("fatal-fail-invalid")) {
      k.fatalOnFailInvalid = true;
    } else if (key == QLatin1String("no-zelk-traffic")) {
      k.noZelkTraffic = true;
    } else if (key == QLatin1String("garbage-traffic")) {
      k.garbageTraffic = true;
    } else if (key == QLatin1String("delay-fail")) {
      k.delayAlwaysFails = true;
    } else if (key == QLatin1String("stream-limit")) {
      k.streamLimit = true;
    } else if (key == QLatin1String("start-log")) {
      k.startLog = value;
    }
  }
  for (const QString& raw : hosts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const qsizetype eq = raw.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    k.hostMap.insert(raw.left(eq).trimmed().toLower(), raw.mid(eq + 1).trimmed());
  }
  k.caFile = caFile.trimmed();
  return k;
}

const char* Knobs::helpText() {
  return R"(Usage: mihomo -d <data dir> -f <config file>
       mihomo -v        print the version line
       mihomo --help    this text

The configuration file is a JSON document (the subset of the mihomo
configuration that Zelk writes); unknown keys are ignored.

Test knobs (environment; never set in normal use):
  ZELK_STANDIN_FAULTS   comma-separated switches:
      exit-at-start[=code]        exit at once without output (default code 1)
      exit-at-start-loud[=code]   print start-up lines, then exit with the code
      ignore-sigterm              keep running on SIGTERM (Windows: WM_CLOSE),
                                  printing "standin: SIGTERM ignored"
      fatal-fail-invalid          a proxy whose server is "fail.invalid" is a
                                  fatal configuration error
      no-zelk-traffic             GET /connections without "zelkTraffic"
      garbage-traffic             /traffic also sends malformed lines
      delay-fail                  every delay test answers 503
      stream-limit                print a "too many open streams" line every second
      start-log=<file>            append one line per start (arguments, cwd,
                                  number of proxies)
  ZELK_STANDIN_HOSTS    name=address pairs, comma-separated, that this core
                        resolves itself (e.g. probe.test=127.0.0.1); a name
                        with several addresses (a|b) answers each lookup
                        with the next one
  ZELK_STANDIN_CA       PEM file of an extra CA trusted for HTTPS probe URLs
)";
}

}  // namespace zelk::standin
