#include "features/network_sharing/services/windows_sharing_background_service.h"

#include <memory>

#include <QFileInfo>
#include <QObject>
#include <QProcess>

#include "core/api/platform_words.h"
#include "core/base/timeout.h"
#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"

namespace zelk {

namespace {

using deployment::DeploymentStateError;

SharedResult<> backgroundVoid(SharedResult<nlohmann::ordered_json> call) {
  return SharedResult<>::run([](SharedResult<nlohmann::ordered_json> pending) -> QCoro::Task<> {
    co_await pending;
  }(std::move(call)));
}

QString backgroundMissingText() {
  return AppI18n::pickCurrent(
      QStringLiteral("The background service is missing. Install the complete Windows package."),
      QStringLiteral("缺少后台服务组件，请安装完整 Windows 安装包"));
}

// The run of one tool process: its output so far, whether it said too much,
// and how it ended.
struct BackgroundRun {
  QProcess process;
  QByteArray output;
  bool overflow = false;
  SharedResult<bool> started;  // false: it could not be started
  SharedResult<int> finished;  // the exit code; -1 for a crash

  ~BackgroundRun() {
    // Nothing may reach the members while they go; a tool still running is
    // killed, and reaping a killed process does not wait for it to cooperate.
    process.disconnect();
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(1000);
    }
  }
};

QCoro::Task<nlohmann::ordered_json> backgroundCall(SharingHostCall host, Clock& clock, QString executable,
                                                   QString verb, std::optional<nlohmann::ordered_json> input);

}  // namespace

WindowsSharingBackgroundService::WindowsSharingBackgroundService(SharingHostCall host, Clock& clock,
                                                                 QString executable)
    : m_host(std::move(host)),
      m_clock(clock),
      m_executable(executable.isEmpty() ? sharingProgramPath(sharingServiceToolName())
                                        : std::move(executable)) {}

SharedResult<> WindowsSharingBackgroundService::install() {
  return backgroundVoid(_call(QStringLiteral("install")));
}
SharedResult<> WindowsSharingBackgroundService::remove() {
  return backgroundVoid(_call(QStringLiteral("remove")));
}
SharedResult<nlohmann::ordered_json> WindowsSharingBackgroundService::status() {
  return _call(QStringLiteral("status"));
}
SharedResult<> WindowsSharingBackgroundService::configure(const nlohmann::ordered_json& settings) {
  return backgroundVoid(_call(QStringLiteral("configure"), settings));
}

SharedResult<nlohmann::ordered_json> WindowsSharingBackgroundService::_call(
    const QString& verb, std::optional<nlohmann::ordered_json> input) {
  // The call owns what it needs: the client may go before the tool ends.
  return SharedResult<nlohmann::ordered_json>::run(
      backgroundCall(m_host, m_clock, m_executable, verb, std::move(input)));
}

namespace {

QCoro::Task<nlohmann::ordered_json> backgroundCall(SharingHostCall host, Clock& clock, QString executable,
                                                   QString verb,
                                                   std::optional<nlohmann::ordered_json> input) {
  if (!QFileInfo(executable).isFile()) {
    // Without the tool no service can have been installed by it; when the
    // system knows of none, there is nothing to read and nothing to remove.
    // Removing must succeed then: it is the way out of a failed load.
    if (verb == QLatin1String("status") || verb == QLatin1String("remove")) {
      SharedResult<engine::ChannelValue> asked = host("backgroundServiceInstalled", engine::ChannelValue());
      const engine::ChannelValue installed = co_await asked;
      const bool* flag = installed.asBool();
      if (flag == nullptr || !*flag) {
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        if (verb == QLatin1String("status")) {
          reply["installed"] = false;
          // The background service exists only on Windows.
          if (!kWindowsBuild) reply["supported"] = false;
        }
        co_return reply;
      }
    }
    throw DeploymentStateError(backgroundMissingText());
  }

  auto run = std::make_shared<BackgroundRun>();
  QProcess& process = run->process;
  process.setProgram(executable);
  process.setArguments({verb});
  process.setStandardErrorFile(QProcess::nullDevice());
  // The handlers hold the run by address: the process they hang on is the
  // run's own, so they end with it.
  BackgroundRun* raw = run.get();
  QObject::connect(&process, &QProcess::started, [raw] { raw->started.complete(true); });
  QObject::connect(&process, &QProcess::errorOccurred, [raw](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) raw->started.complete(false);
  });
  QObject::connect(&process, &QProcess::finished, [raw](int code, QProcess::ExitStatus status) {
    raw->finished.complete(status == QProcess::NormalExit ? code : -1);
  });
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [raw] {
    if (raw->overflow) {
      raw->process.readAllStandardOutput();
      return;
    }
    raw->output += raw->process.readAllStandardOutput();
    if (raw->output.size() > WindowsSharingBackgroundService::kOutputLimit) {
      raw->overflow = true;
      raw->output.clear();
      raw->process.kill();
    }
  });
  process.start();
  const bool started = co_await run->started;
  if (!started) throw std::runtime_error("The background service tool could not be started");

  const auto stop = [run] {
    if (run->process.state() != QProcess::NotRunning) run->process.kill();
  };
  try {
    if (input) process.write(QByteArray::fromStdString(input->dump()));
    process.closeWriteChannel();
    const bool longVerb = verb == QLatin1String("install") || verb == QLatin1String("remove");
    auto waiting = withTimeout(run->finished,
                               longVerb ? WindowsSharingBackgroundService::kLongVerbLimit
                                        : WindowsSharingBackgroundService::kShortVerbLimit,
                               clock);
    const auto code = co_await std::move(waiting);
    if (!code) throw std::runtime_error("The background service tool did not answer in time");
    if (run->overflow) throw std::runtime_error("The background service tool wrote too much");
    run->output += process.readAllStandardOutput();
    if (run->output.size() > WindowsSharingBackgroundService::kOutputLimit)
      throw std::runtime_error("The background service tool wrote too much");

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    const QByteArray text = run->output.trimmed();
    if (!text.isEmpty()) {
      try {
        reply = nlohmann::ordered_json::parse(text.toStdString());
      } catch (const nlohmann::json::parse_error& e) {
        throw FormatError(e.what());
      }
      if (!reply.is_object()) throw std::runtime_error("The background service reply is not an object");
    }
    const auto error = reply.find("error");
    const bool hasError = error != reply.end() && !error->is_null();
    if (*code == 0 && !hasError) {
      stop();
      co_return reply;
    }
    if (hasError && error->is_string() && error->get<std::string>() == "ADMIN_INSTALL_REQUIRED") {
      throw DeploymentStateError(AppI18n::pickCurrent(
          QStringLiteral("Install Zelk in Program Files as administrator to enable its background service."),
          QStringLiteral("请使用管理员模式将 Zelk 安装到 Program Files 后启用后台服务")));
    }
    throw DeploymentStateError(AppI18n::pickCurrent(
        QStringLiteral("The background service operation failed or authorization was cancelled. Check the "
                       "service and retry."),
        QStringLiteral("后台服务操作失败或授权已取消，请检查服务状态后重试")));
  } catch (...) {
    stop();
    throw;
  }
}

}  // namespace

}  // namespace zelk
