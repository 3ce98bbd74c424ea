/*
 * Gives probe tests a common base that starts cores with a log and checks that they clean up.
 * Before each test the environment variable read by the core is set to name the log file; a test
 * may add fault switches, which keep the log entry. Tests then read the log to see which folders
 * and proxy counts the cores started with. After each test, probe folders in the temporary folder
 * and processes that mention one count as failures.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "features/nodes/models/node.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::test {

// What the probe tests share: our core program as the probe core, a start log
// of every core start, and the check that nothing of a probe survives a test.
class ProbeFixture : public ::testing::Test {
 public:
  // The one probe folder that exists now, with its configuration.
  static QJsonObject currentProbeConfig(const QString& pattern, QString* folder = nullptr) {
    const QStringList dirs = QDir(QDir::tempPath()).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot);
    // No folder or more than one gives an empty object, as does a file that is missing or half
    // written, so a test can poll this until the configuration appears. The folder name is already
    // set when the file cannot be read.
    if (dirs.size() != 1) return {};
    if (folder) *folder = dirs.first();
    QFile file(QDir::tempPath() + QLatin1Char('/') + dirs.first() + QStringLiteral("/config.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }

 protected:
  void SetUp() override {
    m_startLog = sandboxRoot() + QStringLiteral("/core-starts.log");
    setFaults({});
  }
  void TearDown() override {
    unsetenv("ZELK_STANDIN_FAULTS");
    EXPECT_EQ(leftovers(), QStringList());
  }

  static QString core() { return binDir() + QStringLiteral("/mihomo"); }

  // The core's test switches plus the start log.
  void setFaults(const QString& faults) {
    // The log entry is added on each call, since setting the variable replaces its old value.
    // Faults "a,b" become "a,b,start-log=<path>".
    QString all = QStringLiteral("start-log=") + m_startLog;
    if (!faults.isEmpty()) all = faults + QLatin1Char(',') + all;
    qputenv("ZELK_STANDIN_FAULTS", all.toUtf8());
  }

  struct Start {
    QString folder;
    int proxies = -1;
  };
  QList<Start> starts() const {
    QList<Start> out;
    QFile file(m_startLog);
    if (!file.open(QIODevice::ReadOnly)) return out;
    // The folder ends at the first white space. Lines that do not fit, such as the empty piece
    // after the last newline, are skipped.
    static const QRegularExpression pattern(QStringLiteral(" cwd=(\\S+) .* proxies=(-?\\d+)"));
    for (const QByteArray& line : file.readAll().split('\n')) {
      const auto match = pattern.match(QString::fromUtf8(line));
      if (match.hasMatch()) out.append({match.captured(1), match.captured(2).toInt()});
    }
    return out;
  }
  QList<int> startSizes() const {
    QList<int> out;
    for (const Start& s : starts()) out << s.proxies;
    return out;
  }

  // Probe folders still in the temporary folder, and processes still running
  // from one (their command line names the folder).
  static QStringList leftovers() {
    QStringList out;
    const QString tmp = QDir::tempPath();
    for (const QString& name :
         QDir(tmp).entryList({QStringLiteral("zelk-node-probe-*"), QStringLiteral("zelk-ip-probe-*")},
                             QDir::Dirs | QDir::NoDotAndDotDot)) {
      out << QStringLiteral("folder ") + name;
    }
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool numeric = false;
      pid.toInt(&numeric);
      // /proc also holds folders that are not processes; those for processes have a number as
      // their name.
      if (!numeric) continue;
      QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
      // A process may end between the listing and this open, and then it is no leftover.
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = cmdline.readAll();
      // The arguments in cmdline are separated by NUL bytes, so the search runs on the raw bytes
      // and looks for a path inside one argument.
      if (text.contains((tmp + QStringLiteral("/zelk-node-probe-")).toUtf8()) ||
          text.contains((tmp + QStringLiteral("/zelk-ip-probe-")).toUtf8())) {
        out << QStringLiteral("process ") + pid;
      }
    }
    return out;
  }

  static Node socksNode(std::int64_t id, const QString& server, quint16 port) {
    Node node;
    node.id = id;
    node.name = QStringLiteral("node ") + QString::number(id);
    node.server = server;
    node.port = port;
    node.protocol = NodeProtocol::socks5;
    node.link = QStringLiteral("socks5://") + server + QLatin1Char(':') + QString::number(port) +
                QStringLiteral("#n") + QString::number(id);
    return node;
  }

  QString m_startLog;
};

}  // namespace zelk::test
