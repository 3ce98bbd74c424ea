#include "tools/core/delay_probe.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include "tools/core/http_head.h"

namespace zelk::standin {

namespace {

struct ProbeRun : std::enable_shared_from_this<ProbeRun> {
  DelayProbe::Done done;
  QElapsedTimer clock;
  QTimer deadline;
  QSslSocket* tls = nullptr;
  Socket::Ptr plain;
  QByteArray response;

  void finish(DelayProbe::Outcome o) {
    if (!done) return;
    auto cb = std::move(done);
    done = nullptr;
    deadline.stop();
    if (plain) {
      plain->close();
      plain.reset();
    }
    if (tls) {
      QObject::disconnect(tls, nullptr, nullptr, nullptr);
      tls->abort();
      tls->deleteLater();
      tls = nullptr;
    }
    cb(o);
  }

  void fail(const std::string& error) {
    DelayProbe::Outcome o;
    o.kind = DelayProbe::Outcome::Kind::Failed;
    o.error = error;
    finish(o);
  }

  void onBytes() {
    HttpHead head;
    // The status line is what is timed; the rest of the head may still be on its way.
    const qsizetype eol = response.indexOf('\n');
    if (eol < 0) {
      if (response.size() > 8192) fail("malformed answer");
      return;
    }
    QByteArray statusLine = response.left(eol + 1) + "\r\n";
    if (HttpHead::parseResponse(statusLine, 8192, head) != HttpHead::State::Complete) {
      fail("malformed answer");
      return;
    }
    DelayProbe::Outcome o;
    o.kind = DelayProbe::Outcome::Kind::Ok;
    o.delayMs = std::max<qint64>(1, clock.elapsed());
    finish(o);
  }
};

}  // namespace

void DelayProbe::run(const Dialer& dialer, const std::string& outbound, const std::string& rawUrl,
                     int timeoutMs, const QList<QSslCertificate>& extraCa, Done done) {
  auto run = std::make_shared<ProbeRun>();
  run->done = std::move(done);
  const QUrl url(QString::fromStdString(rawUrl), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    run->fail("invalid url");
    return;
  }
  const bool https = scheme == QLatin1String("https");
  const std::string host = url.host().toStdString();
  const auto port = static_cast<uint16_t>(url.port(https ? 443 : 80));
  QString path = url.path(QUrl::FullyEncoded);
  if (path.isEmpty()) path = QStringLiteral("/");
  if (url.hasQuery()) path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
  const bool v6 = url.host().contains(QLatin1Char(':'));
  std::string hostHeader = v6 ? "[" + host + "]" : host;
  if (url.port() > 0) hostHeader += ":" + std::to_string(port);
  const QByteArray request = QByteArray("HEAD ") + path.toUtf8() +
                             " HTTP/1.1\r\nHost: " + QByteArray::fromStdString(hostHeader) +
                             "\r\nUser-Agent: mihomo\r\nAccept: */*\r\nConnection: close\r\n\r\n";

  run->clock.start();
  run->deadline.setSingleShot(true);
  std::weak_ptr<ProbeRun> weak = run;
  QObject::connect(&run->deadline, &QTimer::timeout, [weak] {
    if (auto self = weak.lock()) {
      DelayProbe::Outcome o;
      o.kind = DelayProbe::Outcome::Kind::TimedOut;
      o.error = "timeout";
      self->finish(o);
    }
  });
  run->deadline.start(timeoutMs);

  dialer.dial(outbound, host, port, timeoutMs, [run, https, request, host, extraCa](Dialer::Result r) {
    if (!run->done) return;  // timed out meanwhile
    if (!r.socket) {
      if (r.timedOut) {
        DelayProbe::Outcome o;
        o.kind = DelayProbe::Outcome::Kind::TimedOut;
        o.error = r.error;
        run->finish(o);
      } else {
        run->fail(r.error.empty() ? "dial failed" : r.error);
      }
      return;
    }
    Socket::Ptr socket = r.socket;
    if (!https) {
      run->plain = socket;
      Socket* raw = socket.get();
      // The read callback owns the run until finish() closes the socket.
      socket->startReading([self = run, raw] {
        if (!self->done) return;
        self->response.append(raw->input());
        raw->input().clear();
        const bool ended = raw->atEnd() || raw->error();
        self->onBytes();
        if (self->done && ended) self->fail("connection closed before the answer");
      });
      socket->write(request);
      return;
    }
    // HTTPS: hand the tunnel's descriptor to a TLS socket.
    const SocketFd fd = socket->release();
    auto* tls = new QSslSocket;
    run->tls = tls;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!extraCa.isEmpty()) {
      auto cas = conf.caCertificates();
      cas.append(extraCa);
      conf.setCaCertificates(cas);
    }
    tls->setSslConfiguration(conf);
    tls->setPeerVerifyName(QString::fromStdString(host));
    if (!tls->setSocketDescriptor(fd)) {
      sys::closeSocket(fd);
      run->fail("tls: cannot take over the connection");
      return;
    }
    // The connections own the run until finish() deletes the TLS socket.
    QObject::connect(tls, &QSslSocket::encrypted, tls, [self = run, tls, request] {
      if (self->done) tls->write(request);
    });
    QObject::connect(tls, &QSslSocket::readyRead, tls, [self = run, tls] {
      if (!self->done) return;
      self->response.append(tls->readAll());
      self->onBytes();
    });
    QObject::connect(tls, &QSslSocket::sslErrors, tls, [self = run](const QList<QSslError>& errors) {
      self->fail("tls: " + (errors.isEmpty() ? std::string("handshake failed")
                                             : errors.first().errorString().toStdString()));
    });
    QObject::connect(tls, &QAbstractSocket::errorOccurred, tls,
                     [self = run, tls](QAbstractSocket::SocketError) {
                       self->fail("tls: " + tls->errorString().toStdString());
                     });
    tls->startClientEncryption();
  });
}

}  // namespace zelk::standin
