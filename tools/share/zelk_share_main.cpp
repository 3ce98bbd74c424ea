// The sharing core: "zelk-share run -c stdin:" reads its document from
// standard input and serves it until SIGTERM.
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "tools/core/log.h"
#include "tools/core/net_util.h"
#include "tools/share/share_core.h"
#include "tools/share/share_signals.h"

using namespace zelk;

int main(int argc, char** argv) {
  share::useFastestEventLoop();
  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments().mid(1);
  if (arguments != QStringList{QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:")}) {
    std::fprintf(stderr, "usage: zelk-share run -c stdin:\n");
    return 2;
  }
  QFile input;
  if (!input.open(stdin, QIODevice::ReadOnly)) return 1;
  // A document is a few kilobytes; anything past 4 MiB is not one.
  const QByteArray text = input.read(4 * 1024 * 1024 + 1);
  if (text.size() > 4 * 1024 * 1024) {
    standin::logError("the document is too large");
    return 1;
  }
  const nlohmann::json document = nlohmann::json::parse(text.toStdString(), nullptr, false);
  std::string error;
  std::optional<share::ShareDocument> parsed = share::parseShareDocument(document, &error);
  if (!parsed) {
    standin::logError("bad document: " + error);
    return 1;
  }
  // Before any socket: not even the resolvers are asked.
#ifdef ZELK_SHARE_TEST_AUTHORITY
  // The tests' build, never shipped, also serves plain VLESS to the server
  // halves the tests run in network namespaces of their own.
  constexpr bool plainAnywhere = true;
#else
  constexpr bool plainAnywhere = false;
#endif
  if (const std::string refused = share::refusedSecurity(*parsed, plainAnywhere); !refused.empty()) {
    standin::logError("refused: " + refused);
    return share::kRefusedDocumentExit;
  }
  QByteArray extraCa;
#ifdef ZELK_SHARE_TEST_AUTHORITY
  // Only the tests' build of the program: their resolvers use certificates of
  // their own authority. The program beside Zelk trusts the system's
  // authorities alone, whatever the environment says.
  if (const QString caFile = qEnvironmentVariable("ZELK_SHARE_CA"); !caFile.isEmpty()) {
    QFile ca(caFile);
    if (ca.open(QIODevice::ReadOnly)) extraCa = ca.read(1024 * 1024);
  }
#endif
  standin::sys::raiseFileLimit();
  share::quitOnTermination();
  share::ShareCore core(std::move(*parsed), extraCa);
  if (!core.start(&error)) {
    standin::logError(error);
    return 1;
  }
  standin::logInfo("sharing core started");
  return app.exec();
}
