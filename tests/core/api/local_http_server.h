/*
 * Gathers bytes per connection until a whole request is there, stores it, then writes the
 * handler's raw bytes back and closes. The sockets are driven by the event loop of the thread that
 * made the server, so a test must keep that loop running to be answered.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace zelk::test {

// A small HTTP/1.1 server on 127.0.0.1 for client tests: it records every
// request and answers each with what the handler returns; a handler that
// returns nothing leaves the client waiting (a stalled server).
class LocalHttpServer {
 public:
  struct Request {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    bool hasHeader(const QByteArray& name) const { return headers.contains(name.toLower()); }
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
  };
  using Handler = std::function<std::optional<QByteArray>(const Request&)>;

  explicit LocalHttpServer(Handler handler = {}) : m_handler(std::move(handler)) {
    m_server = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, so port() and origin() mean something only after
    // this call.
    m_server->listen(QHostAddress::LocalHost, 0);
    // The slot holds this, so the object must stay at one address while m_server lives.
    QObject::connect(m_server.get(), &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server->nextPendingConnection()) accept(socket);
    });
  }

  void setHandler(Handler handler) { m_handler = std::move(handler); }
  quint16 port() const { return m_server->serverPort(); }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
  const QList<Request>& requests() const { return m_requests; }

  // A complete response with the given status, body and content type.
  static QByteArray response(int status, const QByteArray& body,
                             const QByteArray& contentType = "application/json",
                             const QByteArray& extraHeaders = {}) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    // extraHeaders goes in as it stands, so each header in it must bring its own \r\n.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n" + body;
    return out;
  }

 private:
  void accept(QTcpSocket* socket) {
    socket->setParent(m_server.get());
    // One buffer per connection, kept alive by the slot, because a request may arrive over several
    // readyRead signals.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      Request request;
      const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      request.method = first.value(0);
      request.target = first.value(1);
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line without a name before the colon is skipped, and a repeated header keeps its last
        // value.
        if (colon > 0)
          request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      const qsizetype length = request.headers.value("content-length", "0").toLongLong();
      // With headEnd at 50 and a Content-Length of 10, the request is complete at 64 bytes; until
      // then nothing is recorded.
      if (buffer->size() < headEnd + 4 + length) return;
      request.body = buffer->mid(headEnd + 4, length);
      buffer->remove(0, headEnd + 4 + length);
      // Stored before the handler runs, so a stalled request shows up in requests() too.
      m_requests.append(request);
      const std::optional<QByteArray> answer = m_handler ? m_handler(request) : std::nullopt;
      if (!answer) return;
      socket->write(*answer);
      // Closes only after the pending bytes are written.
      socket->disconnectFromHost();
    });
  }

  Handler m_handler;
  std::unique_ptr<QTcpServer> m_server;
  QList<Request> m_requests;
};

}  // namespace zelk::test
