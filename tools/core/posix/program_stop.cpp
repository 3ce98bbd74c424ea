#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "tools/core/program_stop.h"
#include "tools/core/socket_sys.h"

namespace zelk::standin::sys {

const char* const kVersionPlatform = "linux amd64";

namespace {

int g_signalPipe[2] = {-1, -1};

// Hands the signal's number to the event loop, which decides.
void onSignal(int signal) {
  const char c = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

}  // namespace

bool runsWithAGrantedRight() { return ::getauxval(AT_SECURE) != 0; }

bool prepareProgram() {
  // The C library's secure mode drops LD_* but not these: each names code or
  // configuration the toolkit or OpenSSL would load (plugins, platform
  // themes, OpenSSL's engines and providers), which a caller could aim at a
  // library of its own to run with the network right.
  if (runsWithAGrantedRight()) {
    for (const char* name :
         {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
          "QT_QPA_GENERIC_PLUGINS", "QT_STYLE_OVERRIDE", "QT_LOGGING_CONF", "QT_LOGGING_RULES",
          "QT_MESSAGE_PATTERN", "QT_NO_GLIB", "QT_HASH_SEED", "QT_SSL_USE_TEMPORARY_KEYCHAIN", "OPENSSL_CONF",
          "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      ::unsetenv(name);
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  raiseFileLimit();
  // The plain poll dispatcher: fewer layers per wake-up on the relay path.
  qputenv("QT_NO_GLIB", "1");
  return true;
}

void endOnStopRequests(bool ignoreSigterm) {
  auto* signalNotifier =
      new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(signalNotifier, &QSocketNotifier::activated, [ignoreSigterm] {
    char received[16];
    const ssize_t n = ::read(g_signalPipe[0], received, sizeof received);
    bool end = n <= 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (ignoreSigterm && received[i] == SIGTERM) {
        // Said aloud, so that a test sees the refusal as it happens instead
        // of waiting a while for an end that does not come.
        std::printf("standin: SIGTERM ignored\n");
        std::fflush(stdout);
      } else {
        end = true;
      }
    }
    if (!end) return;
    // Open connections are not drained: the app waits a few seconds at most.
    std::fflush(stdout);
    ::_exit(0);
  });
}

}  // namespace zelk::standin::sys
