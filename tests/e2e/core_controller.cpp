#include "tests/e2e/core_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include "tests/e2e/x_server.h"

namespace zelk::e2e {

QStringList liveChildren(qint64 parent, const QString& program) {
  const QString wanted = QFileInfo(program).canonicalFilePath();
  QStringList pids;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    entry.toLongLong(&number);
    if (!number) continue;
    const QString base = QStringLiteral("/proc/") + entry;
    if (QFileInfo(base + QStringLiteral("/exe")).canonicalFilePath() != wanted) continue;
    QFile stat(base + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() >= 2 && fields[0] != "Z" && fields[1].toLongLong() == parent) pids << entry;
  }
  return pids;
}

QList<QByteArray> childCommandLine(qint64 parent, const QString& program, qint64* pid) {
  for (const QString& entry : liveChildren(parent, program)) {
    const qint64 candidate = entry.toLongLong();
    const QString base = QStringLiteral("/proc/") + entry;
    QFile cmdline(base + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    // A node test's probe copy of the core runs from the same program beside
    // the connection's core, in a folder made directly in the temporary folder.
    const qsizetype folder = arguments.indexOf("-d");
    if (folder >= 0 && folder + 1 < arguments.size() &&
        QFileInfo(QString::fromLocal8Bit(arguments[folder + 1])).absolutePath() == QDir::tempPath()) {
      continue;
    }
    if (pid != nullptr) *pid = candidate;
    return arguments;
  }
  return {};
}

bool RunningCore::find(qint64 parent, const QString& program) {
  const QList<QByteArray> args = childCommandLine(parent, program);
  const qsizetype f = args.indexOf("-f");
  if (f < 0 || f + 1 >= args.size()) return false;
  QFile file(QString::fromLocal8Bit(args[f + 1]));
  if (!file.open(QIODevice::ReadOnly)) return false;
  m_configuration = file.readAll();
  // The documents are written as JSON, which is also YAML.
  const QJsonObject document = QJsonDocument::fromJson(m_configuration).object();
  m_controller = document.value(QStringLiteral("external-controller")).toString();
  m_secret = document.value(QStringLiteral("secret")).toString().toUtf8();
  return !m_controller.isEmpty();
}

QJsonDocument RunningCore::get(const QString& path) const {
  QNetworkAccessManager client;
  client.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(QStringLiteral("http://") + m_controller + path));
  if (!m_secret.isEmpty()) request.setRawHeader("Authorization", "Bearer " + m_secret);
  QNetworkReply* reply = client.get(request);
  pollUntil([reply] { return reply->isFinished(); }, 10000);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->readAll();
  reply->abort();
  delete reply;
  return status == 200 ? QJsonDocument::fromJson(body) : QJsonDocument();
}

}  // namespace zelk::e2e
