#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QStringList>
#include <QString>

namespace zelk::e2e {

// The command line of the running `program` that `parent` started as its
// connection's core (never a node test's probe copy), split at its NUL
// separators; empty while none runs. Its process id in `pid`.
// The process ids of the live (not zombie) copies of `program` that `parent` started.
QStringList liveChildren(qint64 parent, const QString& program);

QList<QByteArray> childCommandLine(qint64 parent, const QString& program, qint64* pid = nullptr);

// The core program the running Zelk started, asked over its controller as an
// outside tool would: the address and secret come from the document it was
// started with (its "-f" argument).
class RunningCore {
 public:
  // Reads the document of the core `parent` runs from `program`; false while
  // none runs.
  bool find(qint64 parent, const QString& program);
  // The document's text as last found.
  QByteArray configuration() const { return m_configuration; }
  // GET `path` ("/proxies/Proxy"); a null document when the core did not
  // answer 200 with JSON.
  QJsonDocument get(const QString& path) const;

 private:
  QByteArray m_configuration;
  QString m_controller;  // "127.0.0.1:port"
  QByteArray m_secret;
};

}  // namespace zelk::e2e
