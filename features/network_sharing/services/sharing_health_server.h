#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

#include "core/base/clock.h"

namespace zelk {

// The loopback HTTP answer that proves a tunnel works both ways: GET of
// exactly "/" + the share's uuid gets 200 with the token, anything else 404.
// Each connection gets one answer and is closed; a request head larger than
// 8 KiB or a connection silent for 5 s is closed without one.
class SharingHealthServer final : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kHeadLimit = 8 * 1024;
  static constexpr Millis kIdleLimit{5000};

  SharingHealthServer(QString path, QString token, Clock& clock, QObject* parent = nullptr);
  ~SharingHealthServer() override;

  // Binds 127.0.0.1 on a port the system chooses.
  bool listen();
  int port() const;
  // Stops listening and drops every open connection.
  void close();

 private:
  void accept();

  QString m_path;
  QByteArray m_token;
  Clock& m_clock;
  QTcpServer m_server;
};

}  // namespace zelk
