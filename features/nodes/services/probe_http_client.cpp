#include "features/nodes/services/probe_http_client.h"

#include <optional>

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

#include "core/base/shared_result.h"
#include "core/base/timeout.h"

namespace zelk {

namespace {

// What the socket's signals tell a waiting request.
struct Exchange {
  QByteArray buffer;
  bool connected = false;
  bool ended = false;  // closed by the peer, aborted or failed
  QString error;
  SharedResult<> wake;  // completed at every event, replaced by each wait
};

// Waits until the next socket event or `deadline`; false on time-out.
QCoro::Task<bool> nextEvent(std::shared_ptr<Exchange> exchange, Millis deadline, Clock& clock) {
  const Millis left = deadline - clock.monotonic();
  if (left <= Millis(0)) co_return false;
  auto wait = withTimeout(exchange->wake, left, clock);
  const auto woke = co_await wait;
  co_return woke.has_value();
}

struct Head {
  int status = 0;
  std::optional<qsizetype> contentLength;
  bool chunked = false;
};

std::optional<Head> parseHead(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  const QByteArray statusLine = lines.value(0).trimmed();
  if (!statusLine.startsWith("HTTP/1.")) return std::nullopt;
  const QList<QByteArray> parts = statusLine.split(' ');
  if (parts.size() < 2 || parts[1].size() != 3) return std::nullopt;
  bool ok = false;
  Head out;
  out.status = parts[1].toInt(&ok);
  if (!ok || out.status < 100) return std::nullopt;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
      const qlonglong length = value.toLongLong(&ok);
      if (!ok || length < 0) return std::nullopt;
      out.contentLength = static_cast<qsizetype>(length);
    } else if (name == "transfer-encoding") {
      out.chunked = value.toLower().contains("chunked");
    }
  }
  return out;
}

// Decodes a complete chunked body; none while more bytes are needed, and a
// thrown error for a malformed one.
std::optional<QByteArray> dechunk(const QByteArray& raw) {
  QByteArray out;
  qsizetype pos = 0;
  while (true) {
    const qsizetype lineEnd = raw.indexOf("\r\n", pos);
    if (lineEnd < 0) return std::nullopt;
    QByteArray sizeText = raw.mid(pos, lineEnd - pos);
    const qsizetype semicolon = sizeText.indexOf(';');
    if (semicolon >= 0) sizeText.truncate(semicolon);
    bool ok = false;
    const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0 || size > ProbeHttpClient::kBodyLimit) throw ProbeHttpError("malformed chunked body");
    pos = lineEnd + 2;
    if (size == 0) return out;
    if (raw.size() < pos + size + 2) return std::nullopt;
    out.append(raw.mid(pos, size));
    if (out.size() > ProbeHttpClient::kBodyLimit) throw ProbeHttpError("answer too large");
    pos += size + 2;
  }
}

}  // namespace

ProbeHttpClient::ProbeHttpClient(Clock& clock, QObject* parent) : QObject(parent), m_clock(&clock) {}

ProbeHttpClient::~ProbeHttpClient() { closeForcibly(); }

void ProbeHttpClient::closeForcibly() {
  m_closed = true;
  const auto open = std::exchange(m_open, {});
  for (auto it = open.begin(); it != open.end(); ++it) it.value()();
}

QCoro::Task<ProbeHttpClient::Response> ProbeHttpClient::get(quint16 port, QByteArray target, Limits limits) {
  if (m_closed) throw ProbeHttpError("client closed");
  QPointer<ProbeHttpClient> self(this);
  Clock& clock = *m_clock;
  auto exchange = std::make_shared<Exchange>();
  // Not a child of the client: a request can end inside one of its socket's
  // signals, and the client may go away right after; sockets only ever go
  // through deleteLater.
  auto* socket = new QTcpSocket;
  const auto poke = [exchange]() {
    SharedResult<> wake = exchange->wake;
    exchange->wake = SharedResult<>();
    wake.complete();
  };
  m_open.insert(socket, [exchange, socket, poke]() {
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    exchange->ended = true;
    exchange->error = QStringLiteral("client closed");
    poke();
  });
  QObject::connect(socket, &QTcpSocket::connected, socket, [exchange, poke]() {
    exchange->connected = true;
    poke();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [exchange, socket, poke]() {
    exchange->buffer.append(socket->readAll());
    poke();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [exchange, poke]() {
    exchange->ended = true;
    poke();
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [exchange, socket, poke](QAbstractSocket::SocketError) {
                     // The peer closing after its answer also arrives here; what was read stays.
                     exchange->buffer.append(socket->readAll());
                     exchange->ended = true;
                     if (exchange->error.isEmpty()) exchange->error = socket->errorString();
                     poke();
                   });
  // Ends this request's connection however the request ends.
  struct Release {
    QPointer<ProbeHttpClient> client;
    QPointer<QTcpSocket> socket;
    ~Release() {
      if (!socket) return;
      if (client) client->m_open.remove(socket);
      socket->disconnect();
      socket->abort();
      socket->deleteLater();
    }
  } release{self, socket};

  const auto fail = [&](const char* what) -> ProbeHttpError {
    QString text = QString::fromLatin1(what);
    if (!exchange->error.isEmpty()) text += QStringLiteral(": ") + exchange->error;
    return ProbeHttpError(text.toStdString());
  };

  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  const Millis openBy = clock.monotonic() + limits.open;
  while (!exchange->connected) {
    if (exchange->ended) throw fail("connection failed");
    auto wait = nextEvent(exchange, openBy, clock);
    const bool woke = co_await wait;
    if (!self) throw ProbeHttpError("client closed");
    if (!woke && !exchange->connected) throw ProbeHttpError("connection timed out");
  }

  QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (!m_bearer.isEmpty()) request += "Authorization: Bearer " + m_bearer + "\r\n";
  request += "\r\n";
  socket->write(request);
  const Millis headBy = clock.monotonic() + limits.response;
  qsizetype headEnd = -1;
  while ((headEnd = exchange->buffer.indexOf("\r\n\r\n")) < 0) {
    if (exchange->buffer.size() > kHeadLimit) throw ProbeHttpError("answer head too large");
    if (exchange->ended) throw fail("connection closed before the answer");
    auto wait = nextEvent(exchange, headBy, clock);
    const bool woke = co_await wait;
    if (!self) throw ProbeHttpError("client closed");
    if (!woke) throw ProbeHttpError("no answer in time");
  }
  const std::optional<Head> head = parseHead(exchange->buffer.left(headEnd));
  if (!head) throw ProbeHttpError("malformed answer head");
  exchange->buffer.remove(0, headEnd + 4);

  const Millis bodyBy = clock.monotonic() + limits.body;
  Response response;
  response.status = head->status;
  while (true) {
    if (head->chunked) {
      std::optional<QByteArray> body = dechunk(exchange->buffer);
      if (body) {
        response.body = std::move(*body);
        break;
      }
    } else if (head->contentLength) {
      if (*head->contentLength > kBodyLimit) throw ProbeHttpError("answer too large");
      if (exchange->buffer.size() >= *head->contentLength) {
        response.body = exchange->buffer.left(*head->contentLength);
        break;
      }
    } else if (exchange->ended) {
      response.body = exchange->buffer;
      break;
    }
    if (exchange->buffer.size() > kBodyLimit) throw ProbeHttpError("answer too large");
    if (exchange->ended) throw fail("connection closed inside the answer");
    auto wait = nextEvent(exchange, bodyBy, clock);
    const bool woke = co_await wait;
    if (!self) throw ProbeHttpError("client closed");
    if (!woke) throw ProbeHttpError("answer body not complete in time");
  }
  co_return response;
}

}  // namespace zelk
