// A 10,000-link subscription from a local server: added, then refreshed with
// 100 links renamed, 100 moved to another port and 100 new ones, then the node
// list read back. The download is timed on its own and left out of each figure.
// Goals: the refresh merge under 1 s and listNodes under 250 ms.
#include <chrono>
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/storage/box_store.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/services/nodes_service.h"

using namespace zelk;
using Stopwatch = std::chrono::steady_clock;

namespace {

// Must be at least 200: main rewrites links 0 to 199 in place before the refresh. Both sizes here
// are above that.
const int kLinks = bench::sized(10000, 400);

double millisSince(Stopwatch::time_point start) {
  return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

// Runs the event loop until the result is done. The server lives on this same thread, so a plain
// blocking wait would keep it from ever answering the download.
template <typename T>
void settle(const SharedResult<T>& result) {
  // Ten minutes, checked only between rounds of events, so one long handler can overrun it.
  QDeadlineTimer deadline(600000);
  while (!result.isDone() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  // Asks the result again, not the deadline, so that one finished in the very last round still
  // counts.
  if (!result.isDone()) {
    std::fprintf(stderr, "timed out\n");
    std::exit(2);
  }
  result.get();
}

// Spreads i over the last three octets: 10000 gives 0, 39 and 16, since 39 * 256 + 16 = 10000.
// Different values of i thus give different hosts, while port and prefix can change without
// touching the host. A prefix must hold no % marker, or a later arg could fill it.
QString link(int i, int port = 1080, const QString& prefix = QStringLiteral("node")) {
  return QStringLiteral("socks5://10.%1.%2.%3:%4#%5-%6")
      .arg(i / 65536)
      .arg((i / 256) % 256)
      .arg(i % 256)
      .arg(port)
      .arg(prefix)
      .arg(i);
}

// Answers every GET with the current body.
class Server {
 public:
  // Read when a request is answered, so a new value takes effect from the next GET.
  QByteArray body;
  Server() {
    // Port 0 lets the system pick a free one; url() reads the chosen port back.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          // The length is counted in UTF-8 bytes, as body is already encoded.
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          // Closes only after the pending bytes are written, so the reply is not cut short.
          socket->disconnectFromHost();
        });
        // Deferred, because the socket is still emitting its signal here.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/sub").arg(m_server.serverPort()); }

 private:
  QTcpServer m_server;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Declared before the store, cache and service, so the folder is destroyed after them.
  bench::ScratchFolder folder;
  BoxStore store;
  store.setFolder(folder.path());
  auto opening = store.open(QStringLiteral("nodes_cache"));
  settle(opening);
  NodesCache cache(opening.get());
  NodesService service(NodesService::Inputs{&cache, [] { return false; }, nullptr, nullptr, 0, nullptr});

  Server server;
  QStringList links;
  for (int i = 0; i < kLinks; ++i) links.append(link(i));
  server.body = links.join(QLatin1Char('\n')).toUtf8();

  auto started = Stopwatch::now();
  auto download = service.downloadSubscription(server.url());
  settle(download);
  const double firstDownload = millisSince(started);
  started = Stopwatch::now();
  auto adding = service.addSubscription(QStringLiteral("bench"), server.url(), 3600);
  settle(adding);
  // The two downloads are separate runs, so the difference is an estimate.
  const double add = millisSince(started) - firstDownload;

  // After these three loops 100 links differ only in name, 100 only in port, and 100 have new
  // hosts.
  for (int i = 0; i < 100; ++i) links[i] = link(i, 1080, QStringLiteral("renamed"));
  for (int i = 100; i < 200; ++i) links[i] = link(i, 2080);
  for (int i = 0; i < 100; ++i) links.append(link(kLinks + i));
  server.body = links.join(QLatin1Char('\n')).toUtf8();
  // Looked up before the clock starts, so it is in no figure.
  const std::int64_t id = service.listSubscriptions()[0]["id"].get<std::int64_t>();

  started = Stopwatch::now();
  // Timed anew because the body has grown by 100 links since the first download.
  auto again = service.downloadSubscription(server.url());
  settle(again);
  const double secondDownload = millisSince(started);
  started = Stopwatch::now();
  auto refreshing = service.refreshSubscription(id);
  settle(refreshing);
  const double refresh = millisSince(started) - secondDownload;

  started = Stopwatch::now();
  auto listing = service.listNodes();
  settle(listing);
  const double list = millisSince(started);
  const std::size_t count = listing.get().size();

  std::printf("download of %d links: %.1f ms\n", kLinks, secondDownload);
  std::printf("add (without the download): %.1f ms\n", add);
  std::printf("refresh (without the download): %.1f ms\n", refresh);
  std::printf("listNodes of %zu nodes: %.1f ms\n", count, list);
  std::printf("goal refresh: %.1f ms (goal < 1000) %s\n", refresh, zelk::bench::verdict(refresh < 1000));
  std::printf("goal listNodes: %.1f ms (goal < 250) %s\n", list, zelk::bench::verdict(list < 250));
  return 0;
}
