#include "core/diagnostics/diagnostics.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

#include "core/api/platform_words.h"
#include "core/diagnostics/connection_log.h"

#ifndef ZELK_BUILD_NUMBER
#define ZELK_BUILD_NUMBER ""
#endif

namespace zelk {

namespace {

// Errors reported by Qt itself are logged under this category.
const QString kToolkitCategory = QStringLiteral("qt");

QPointer<ConnectionLog> g_log;
QtMessageHandler g_previousMessageHandler = nullptr;
std::terminate_handler g_previousTerminate = nullptr;
bool g_installed = false;
thread_local bool t_inMessageHandler = false;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A message raised while recording one (the log's own file warnings) is only
  // passed on, so the handler never recurses.
  if ((type == QtCriticalMsg || type == QtFatalMsg) && !t_inMessageHandler) {
    t_inMessageHandler = true;
    if (ConnectionLog* log = g_log.data()) {
      // Qt carries no stack trace; where the message came from is the nearest thing.
      QString origin;
      if (context.function != nullptr) {
        origin = QStringLiteral("at %1 (%2:%3)")
                     .arg(QString::fromUtf8(context.function),
                          QString::fromUtf8(context.file != nullptr ? context.file : "?"))
                     .arg(context.line);
      }
      log->record(LogLevel::Error, kToolkitCategory, message + QLatin1Char('\n') + origin);
      // Qt ends the process right after a fatal message.
      if (type == QtFatalMsg) log->flushSync();
    }
    t_inMessageHandler = false;
  }
  if (g_previousMessageHandler != nullptr) g_previousMessageHandler(type, context, message);
}

[[noreturn]] void onTerminate() {
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  if (!entered.test_and_set()) {
    try {
      QString text = QStringLiteral("Unknown error");
      if (const std::exception_ptr error = std::current_exception()) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = QString::fromUtf8(e.what());
        } catch (...) {
          text = QStringLiteral("Unknown exception");
        }
      }
      if (ConnectionLog* log = g_log.data()) {
        // No portable stack trace exists here; the line keeps its place empty.
        log->record(LogLevel::Error, QStringLiteral("application"), text + QLatin1Char('\n'));
        log->flushSync();
      }
    } catch (...) {
    }
  }
  // The previous handler (by default the runtime's report and abort) still runs.
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}

QCoro::Task<> install(QPointer<ConnectionLog> log) {
  if (log.isNull()) co_return;
  auto initializing = log->initialize();
  co_await initializing;
  if (log.isNull()) co_return;
  g_log = log;
  if (!g_installed) {
    g_installed = true;
    g_previousMessageHandler = qInstallMessageHandler(onQtMessage);
    g_previousTerminate = std::set_terminate(onTerminate);
  }
  const QString version = QCoreApplication::applicationVersion();
  const QString build = applicationBuildNumber();
  log->record(LogLevel::Info, QStringLiteral("application"),
              version.isEmpty() || build.isEmpty()
                  ? QStringLiteral("Application started")
                  : QStringLiteral("Application started %1 (%2)").arg(version, build));
}

}  // namespace

SharedResult<> installDiagnostics() { return installDiagnostics(ConnectionLog::instance()); }

SharedResult<> installDiagnostics(ConnectionLog& log) {
  return SharedResult<>::run(install(QPointer<ConnectionLog>(&log)));
}

QString applicationBuildNumber() { return QString::fromLatin1(kAppBuildNumber); }

}  // namespace zelk
