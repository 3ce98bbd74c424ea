// The server half of sharing for tests and benchmarks:
//   share_portal <devices.json> <tunnel host:port> <socks host:port>
// prints "tunnel <address> socks <address>" once both listen.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "tools/core/log.h"
#include "tools/core/net_util.h"
#include "tools/share/share_portal.h"
#include "tools/share/share_signals.h"

using namespace zelk;

int main(int argc, char** argv) {
  share::useFastestEventLoop();
  QCoreApplication app(argc, argv);
  // The toolkit's arguments: on Windows argv passes through the ANSI code
  // page and loses every letter outside it.
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 4) {
    std::fprintf(stderr, "usage: share_portal <devices.json> <tunnel host:port> <socks host:port>\n");
    return 2;
  }
  QFile file(arguments[1]);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", arguments[1].toUtf8().constData());
    return 1;
  }
  const nlohmann::json config = nlohmann::json::parse(file.read(1024 * 1024).toStdString(), nullptr, false);
  std::string error;
  auto devices = share::SharePortal::parseDevices(config, &error);
  const auto tunnel = standin::splitHostPort(arguments[2].toStdString());
  const auto socks = standin::splitHostPort(arguments[3].toStdString());
  if (!devices || !tunnel || !socks) {
    std::fprintf(stderr, "%s\n", devices ? "bad listen address" : error.c_str());
    return 1;
  }
  standin::sys::raiseFileLimit();
  share::quitOnTermination();
  share::SharePortal portal(std::move(*devices));
  if (!portal.listen(tunnel->first, tunnel->second, socks->first, socks->second, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("tunnel %s socks %s\n", portal.tunnelAddress().c_str(), portal.socksAddress().c_str());
  std::fflush(stdout);
  return app.exec();
}
