#pragma once

#include <memory>
#include <vector>

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace zelk::e2e {

// The built Zelk program with the real application, started in the test's
// own HOME and XDG folders and the offscreen platform. What it did is read
// from its connection log and its runtime folder.
class ZelkProgram {
 public:
  ZelkProgram();
  ~ZelkProgram();

  // What `start` runs: `program` with `leading` before the arguments (a
  // wrapper, or another path of the program). By default the built Zelk.
  void setCommand(const QString& program, const QStringList& leading = {});

  // Starts one copy; the first one started is the one `running()` returns.
  // `environment` adds or replaces variables (a display, the platform).
  // Before a copy starts while none runs, every shipped public service the
  // settings box does not name is stored empty (turned off).
  QProcess& start(const QStringList& arguments = {}, const QMap<QString, QString>& environment = {});
  QProcess& running() { return *m_started.front(); }
  // Copies started after this run through `launcher` (a program and its
  // first arguments) followed by the program's path and its arguments, for
  // example inside a network namespace. The launcher must end by replacing
  // itself with the program, so that the process is the program's.
  void setLauncher(QStringList launcher) { m_launcher = std::move(launcher); }
  // Leaves the settings box as the test wrote it (a test of the box itself).
  void keepShippedServices() { m_keepShippedServices = true; }

  // Waits until the running copy listens for later starts (its window and
  // application are up). False when it ended or the limit passed.
  bool waitUntilListening(int limitMs = 30000);
  // Waits until the connection log holds a line containing `text`.
  bool waitForLog(const QString& text, int limitMs = 30000);
  QString log() const;
  // Sends a request ("activate", "shutdownForUpdate") as an outside program
  // would; 1 when the running copy accepted it.
  int send(const char* request) const;

  // Files the program leaves behind that would block or confuse the next
  // start: box locks and the instance socket.
  QStringList leftovers() const;
  // What the copies wrote to their standard error, for failure messages.
  QString errors();

  static QString runtimeFolder();
  static QString logFile();
  // The settings box in the test's Documents folder.
  static QString settingsBoxFile();
  // Writes a settings box holding one frame with a good checksum that does
  // not decode (an unknown value tag); returns the bytes written.
  static QByteArray writeUndecodableSettingsBox();

 private:
  QString m_program = QStringLiteral(ZELK_HOST_PROGRAM);
  QStringList m_leading;
  std::vector<std::unique_ptr<QProcess>> m_started;
  QStringList m_launcher;
  QString m_errors;
  bool m_keepShippedServices = false;
};

}  // namespace zelk::e2e
