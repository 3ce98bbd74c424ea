#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "tests/support/free_port.h"

namespace zelk::test {

using Json = nlohmann::ordered_json;

// Starts our core program with these arguments: bin/mihomo, or the command
// in ZELK_CORE_COMMAND when set (for instance "wine <tree>/mihomo.exe", so the
// same cases check the Windows build; Wine shares the host's loopback).
void startCore(QProcess& process, const QStringList& arguments);

// Our core program as a child process with a data folder of its own, or
// `folder` when given (made when missing); the data folder is its working
// folder too, as the app starts it. The destructor kills it if it still
// runs, so no test leaves one behind.
class CoreProcess {
 public:
  explicit CoreProcess(const Json& config, const QProcessEnvironment& extra = {}, const QString& folder = {});
  ~CoreProcess();

  QString folder() const { return m_folder; }
  QString configPath() const;
  void writeConfig(const Json& config);

  // Waits (on the event loop) until an output line contains `text`.
  bool waitForLine(const QString& text, int timeoutMs = 10000);
  // Both readiness phrases of a main core.
  bool waitReady(int timeoutMs = 10000);
  bool waitForExit(int timeoutMs);
  QStringList lines() const { return m_lines; }
  QString output() const { return m_lines.join(QLatin1Char('\n')); }
  const QByteArray& rawOutput() const { return m_raw; }
  QProcess& process() { return m_process; }

 private:
  QTemporaryDir m_dir;
  QString m_folder;
  QProcess m_process;
  QStringList m_lines;
  QByteArray m_partial;
  QByteArray m_raw;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  QByteArray body;
  QString error;
  Json json() const;
};

// A QNetworkAccessManager request run to its end on the event loop.
HttpAnswer httpCall(QNetworkAccessManager& nam, const QByteArray& method, const QString& url,
                    const QByteArray& body = {}, const QByteArray& bearer = {}, int timeoutMs = 15000);

// Minimal controller client for the tests.
class Controller {
 public:
  Controller(quint16 port, QByteArray secret = {}) : m_port(port), m_secret(std::move(secret)) {
    m_nam.setProxy(QNetworkProxy::NoProxy);
  }
  HttpAnswer get(const QString& path, int timeoutMs = 15000);
  HttpAnswer put(const QString& path, const Json& body);
  HttpAnswer del(const QString& path);
  QNetworkAccessManager& nam() { return m_nam; }

 private:
  quint16 m_port;
  QByteArray m_secret;
  QNetworkAccessManager m_nam;
};

// Waits on the event loop until `done` holds or the deadline passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace zelk::test
