#include "tests/tools/core/core_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>

#include "tests/support/test_env.h"

namespace zelk::test {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

CoreProcess::CoreProcess(const Json& config, const QProcessEnvironment& extra, const QString& folder)
    : m_folder(folder.isEmpty() ? m_dir.path() : folder) {
  QDir().mkpath(m_folder);
  writeConfig(config);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
  m_process.setProcessEnvironment(env);
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  m_process.setWorkingDirectory(m_folder);
  QObject::connect(&m_process, &QProcess::readyRead, [this] {
    const QByteArray chunk = m_process.readAll();
    m_raw += chunk;
    m_partial += chunk;
    qsizetype nl;
    while ((nl = m_partial.indexOf('\n')) >= 0) {
      m_lines << QString::fromUtf8(m_partial.left(nl)).trimmed();
      m_partial.remove(0, nl + 1);
    }
  });
  startCore(m_process, {QStringLiteral("-d"), m_folder, QStringLiteral("-f"), configPath()});
}

void startCore(QProcess& process, const QStringList& arguments) {
  const QStringList command = QProcess::splitCommand(qEnvironmentVariable("ZELK_CORE_COMMAND"));
  if (command.isEmpty()) {
    process.start(binDir() + QStringLiteral("/mihomo"), arguments);
  } else {
    process.start(command.first(), command.mid(1) + arguments);
  }
}

CoreProcess::~CoreProcess() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

QString CoreProcess::configPath() const { return m_folder + QStringLiteral("/config.yaml"); }

void CoreProcess::writeConfig(const Json& config) {
  QFile f(configPath());
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(QByteArray::fromStdString(config.dump(2)));
}

bool CoreProcess::waitForLine(const QString& text, int timeoutMs) {
  return waitUntil([&] { return output().contains(text); }, timeoutMs);
}

bool CoreProcess::waitReady(int timeoutMs) {
  return waitForLine(QStringLiteral("RESTful API listening at:"), timeoutMs) &&
         waitForLine(QStringLiteral("Mixed(http+socks) proxy listening at:"), timeoutMs);
}

bool CoreProcess::waitForExit(int timeoutMs) {
  return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

Json HttpAnswer::json() const {
  try {
    return Json::parse(body.constData(), body.constData() + body.size());
  } catch (...) {
    return Json();
  }
}

HttpAnswer httpCall(QNetworkAccessManager& nam, const QByteArray& method, const QString& url,
                    const QByteArray& body, const QByteArray& bearer, int timeoutMs) {
  QNetworkRequest req{QUrl(url)};
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  if (!bearer.isEmpty()) req.setRawHeader("Authorization", "Bearer " + bearer);
  req.setTransferTimeout(timeoutMs);
  QNetworkReply* reply = nam.sendCustomRequest(req, method, body);
  HttpAnswer a;
  waitUntil([&] { return reply->isFinished(); }, timeoutMs + 2000);
  a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  a.body = reply->readAll();
  if (reply->error() != QNetworkReply::NoError) a.error = reply->errorString();
  reply->abort();
  reply->deleteLater();
  return a;
}

HttpAnswer Controller::get(const QString& path, int timeoutMs) {
  return httpCall(m_nam, "GET", QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path), {}, m_secret,
                  timeoutMs);
}

HttpAnswer Controller::put(const QString& path, const Json& body) {
  return httpCall(m_nam, "PUT", QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path),
                  QByteArray::fromStdString(body.dump()), m_secret);
}

HttpAnswer Controller::del(const QString& path) {
  return httpCall(m_nam, "DELETE", QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path), {},
                  m_secret);
}

}  // namespace zelk::test
