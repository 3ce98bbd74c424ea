#include "features/network_sharing/services/sharing_health_server.h"

#include <memory>

#include <QPointer>
#include <QTcpSocket>

namespace zelk {

SharingHealthServer::SharingHealthServer(QString path, QString token, Clock& clock, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_token(token.toUtf8()), m_clock(clock) {
  connect(&m_server, &QTcpServer::newConnection, this, &SharingHealthServer::accept);
}

SharingHealthServer::~SharingHealthServer() { close(); }

bool SharingHealthServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

int SharingHealthServer::port() const { return m_server.serverPort(); }

void SharingHealthServer::close() {
  m_server.close();
  for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
    socket->abort();
    socket->deleteLater();
  }
}

void SharingHealthServer::accept() {
  while (QTcpSocket* socket = m_server.nextPendingConnection()) {
    socket->setParent(this);
    auto head = std::make_shared<QByteArray>();
    // The idle limit: a connection that says nothing in time is dropped.
    std::shared_ptr<Timer> idle = m_clock.createTimer();
    QPointer<QTcpSocket> guarded(socket);
    idle->start(kIdleLimit, false, [guarded] {
      if (guarded) guarded->abort();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, idle] {
      if (!head->isEmpty() && head->endsWith("\r\n\r\n")) return;  // answered already
      *head += socket->read(kHeadLimit + 1 - head->size());
      const qsizetype end = head->indexOf("\r\n\r\n");
      if (end < 0) {
        if (head->size() > kHeadLimit) socket->abort();
        return;
      }
      idle->stop();
      head->truncate(end + 4);
      const QList<QByteArray> request = head->left(head->indexOf("\r\n")).split(' ');
      const bool found = request.size() == 3 && request[0] == "GET" && request[1] == m_path.toUtf8();
      QByteArray answer;
      if (found) {
        answer =
            "HTTP/1.1 200 OK\r\ncache-control: no-store\r\ncontent-type: text/plain\r\ncontent-length: " +
            QByteArray::number(m_token.size()) + "\r\nconnection: close\r\n\r\n" + m_token;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      }
      socket->write(answer);
      socket->disconnectFromHost();
    });
  }
}

}  // namespace zelk
