#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace zelk::standin {

// Test switches, read once from the environment. Production starts never set
// them; they exist so the app's tests can drive failure paths against a real
// process instead of a mock.
struct Knobs {
  bool exitAtStart = false;      // exit before doing anything
  bool exitAtStartLoud = false;  // same, after printing a few log lines
  int exitCode = 1;
  bool ignoreSigterm = false;
  bool fatalOnFailInvalid = false;  // a proxy whose server is "fail.invalid" is a fatal config error
  bool noZelkTraffic = false;       // GET /connections without the per-outbound block
  bool garbageTraffic = false;      // /traffic interleaves malformed lines
  bool delayAlwaysFails = false;    // every delay test answers 503
  bool streamLimit = false;         // print a "too many open streams" line every second
  QString startLog;                 // append one line per start to this file

  QHash<QString, QString> hostMap;  // host name -> address literal
  QString caFile;                   // extra trusted CA (PEM) for HTTPS probe URLs

  static Knobs fromEnvironment();
  static Knobs parse(const QString& faults, const QString& hosts, const QString& caFile);
  static const char* helpText();
};

}  // namespace zelk::standin
