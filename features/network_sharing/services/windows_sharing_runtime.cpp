#include "features/network_sharing/services/windows_sharing_runtime.h"

#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/api/platform_words.h"
#include "core/base/timeout.h"
#include "core/i18n/app_i18n.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/network_sharing/services/sharing_health_server.h"

namespace zelk {

namespace {

using deployment::DeploymentStateError;

// Completes when `signal` of `sender` fires.
template <typename Sender, typename Signal>
SharedResult<> runtimeSignal(Sender* sender, Signal signal) {
  SharedResult<> fired;
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(sender, signal, sender, [fired, connection]() mutable {
    QObject::disconnect(*connection);
    fired.complete();
  });
  return fired;
}

struct RuntimeLaterDeleter {
  void operator()(QObject* object) const { object->deleteLater(); }
};
using RuntimeSocket = std::unique_ptr<QTcpSocket, RuntimeLaterDeleter>;

// Completes with true at the first of `event`, false at the limit.
QCoro::Task<bool> runtimeWithin(SharedResult<> event, Millis limit, Clock& clock) {
  auto waiting = withTimeout(event, limit, clock);
  const auto inTime = co_await std::move(waiting);
  co_return inTime.has_value();
}

QCoro::Task<std::unique_ptr<SharingCoreProcess>> runtimeSpawn(SharingHostCall host, QString executable,
                                                              nlohmann::ordered_json configuration) {
  auto core = std::make_unique<SharingCoreProcess>();
  QProcess& process = core->process();
  process.setProgram(executable);
  process.setArguments({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:")});
  // The sharing core leaves through the physical network, never through a
  // proxy the user's session points at.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    environment.insert(QString::fromLatin1(name), QString());
  }
  process.setProcessEnvironment(environment);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  SharedResult<> started = runtimeSignal(&process, &QProcess::started);
  SharedResult<> failed = runtimeSignal(&process, &QProcess::errorOccurred);
  process.start();
  SharedResult<bool> first;
  started.onDone([first]() mutable { first.complete(true); });
  failed.onDone([first]() mutable { first.complete(false); });
  const bool running = co_await first;
  if (!running) throw std::runtime_error("The sharing core could not be started");
  try {
    const qint64 pid = process.processId();
    SharedResult<engine::ChannelValue> watched =
        host("watchProcess", engine::ChannelValue(static_cast<std::int32_t>(pid)));
    co_await watched;
    process.write(QByteArray::fromStdString(configuration.dump()));
    process.closeWriteChannel();
  } catch (...) {
    process.kill();
    throw;
  }
  co_return core;
}

class WindowsSharingTunnel final : public SharingTunnel {
 public:
  WindowsSharingTunnel(std::unique_ptr<SharingCoreProcess> process,
                       std::unique_ptr<SharingHealthServer> health, DeploymentNetworkShare share,
                       QString token, int probePort, Clock& clock)
      : m_process(std::move(process)),
        m_healthServer(std::move(health)),
        m_share(std::move(share)),
        m_token(std::move(token)),
        m_probePort(probePort),
        m_clock(clock),
        m_alive(std::make_shared<bool>(true)) {
    m_process->exited().onDone([alive = m_alive] { *alive = false; });
  }
  ~WindowsSharingTunnel() override {
    if (*m_alive) stop();
  }

  bool alive() const override { return *m_alive; }

  SharedResult<bool> probe() override {
    if (!*m_alive) return SharedResult<bool>::completed(false);
    return SharedResult<bool>::run(probeTask(m_probePort, QStringLiteral("/") + m_share.uuid,
                                             m_share.healthDomain(), m_token.toUtf8(), m_alive, m_clock));
  }

  SharedResult<> stop() override {
    *m_alive = false;
    m_healthServer->close();
    return m_process->stop(WindowsSharingRuntime::kStopGrace, m_clock);
  }

 private:
  static QCoro::Task<bool> probeTask(int port, QString path, QString host, QByteArray token,
                                     std::shared_ptr<bool> alive, Clock& clock) {
    // A plain socket: no proxy of the session may carry the probe.
    // Deleted later, never here: the last wait may resume from inside one of
    // the socket's own signals, and Qt still uses the socket after it returns.
    RuntimeSocket held(new QTcpSocket);
    QTcpSocket& socket = *held;
    socket.setProxy(QNetworkProxy::NoProxy);
    bool ok = false;
    try {
      // A refused connection (a core still starting) fails at once.
      SharedResult<> connected = runtimeSignal(&socket, &QTcpSocket::connected);
      SharedResult<> refused = runtimeSignal(&socket, &QTcpSocket::errorOccurred);
      SharedResult<> settled;
      connected.onDone([settled]() mutable { settled.complete(); });
      refused.onDone([settled]() mutable { settled.complete(); });
      socket.connectToHost(QHostAddress::LocalHost, quint16(port));
      QCoro::Task<bool> connecting = runtimeWithin(settled, WindowsSharingRuntime::kProbeConnectLimit, clock);
      const bool inTime = co_await std::move(connecting);
      if (!inTime || socket.state() != QAbstractSocket::ConnectedState) co_return false;
      socket.write("GET " + path.toUtf8() + " HTTP/1.1\r\nhost: " + host.toUtf8() +
                   "\r\nconnection: close\r\n\r\n");
      QByteArray received;
      // The head, then the body until the other side closes.
      SharedResult<> closed = runtimeSignal(&socket, &QTcpSocket::disconnected);
      const qsizetype cap = 8 * 1024 + WindowsSharingRuntime::kProbeBodyMax + 1;
      auto reader = QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&socket, &received, cap] {
        received += socket.read(cap + 1 - received.size());
        if (received.size() > cap) socket.abort();
      });
      const Millis limit = WindowsSharingRuntime::kProbeHeadLimit + WindowsSharingRuntime::kProbeBodyLimit;
      QCoro::Task<bool> reading = runtimeWithin(closed, limit, clock);
      const bool ended = co_await std::move(reading);
      QObject::disconnect(reader);
      received += socket.readAll();
      const qsizetype end = received.indexOf("\r\n\r\n");
      if (ended && end >= 0) {
        const QByteArray status = received.left(received.indexOf("\r\n"));
        const QByteArray body = received.mid(end + 4);
        ok = status.startsWith("HTTP/1.1 200 ") && body.size() <= WindowsSharingRuntime::kProbeBodyMax &&
             body == token && *alive;
      }
    } catch (...) {
      ok = false;
    }
    socket.abort();
    co_return ok;
  }

  std::unique_ptr<SharingCoreProcess> m_process;
  std::unique_ptr<SharingHealthServer> m_healthServer;
  DeploymentNetworkShare m_share;
  QString m_token;
  int m_probePort = 0;
  Clock& m_clock;
  std::shared_ptr<bool> m_alive;
};

class SharingControlConnection final : public DeploymentConnection {
 public:
  SharingControlConnection(std::shared_ptr<DeploymentConnection> connection,
                           std::unique_ptr<SharingCoreProcess> process, Clock& clock)
      : m_connection(std::move(connection)), m_process(std::move(process)), m_clock(clock) {}
  ~SharingControlConnection() override { close(); }

  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) override {
    std::shared_ptr<DeploymentConnection> connection = m_connection;
    QCoro::Task<QString> running = connection->run(std::move(command), std::move(options));
    QString output = co_await std::move(running);
    co_return output;
  }
  void close() override {
    if (m_closed) return;
    m_closed = true;
    m_connection->close();
    m_process->stop(WindowsSharingRuntime::kStopGrace, m_clock);
  }
  QString fingerprint() const override { return m_connection->fingerprint(); }

 private:
  std::shared_ptr<DeploymentConnection> m_connection;
  std::unique_ptr<SharingCoreProcess> m_process;
  Clock& m_clock;
  bool m_closed = false;
};

QString runtimeRefusalText() {
  return AppI18n::pickCurrent(
      QStringLiteral(
          "This sharing core cannot reach Reality servers; set an Xray program for network sharing "
          "(see README)."),
      QStringLiteral("当前共享核心无法连接 Reality 服务器，请为网络共享设置 Xray 程序（见 README）"));
}

// Names the package this build comes in, so the user knows what to reinstall.
QString runtimeMissingText() {
  return kWindowsBuild
             ? AppI18n::pickCurrent(
                   QStringLiteral("The sharing component is missing. Install the complete Windows package."),
                   QStringLiteral("缺少网络共享组件，请安装完整 Windows 安装包"))
             : AppI18n::pickCurrent(
                   QStringLiteral(
                       "The sharing component (zelk-share) is missing. Reinstall the complete Zelk "
                       "package for Linux."),
                   QStringLiteral("缺少网络共享组件（zelk-share），请重新安装完整的 Zelk Linux 安装包"));
}

}  // namespace

// ---- SharingCoreProcess ----

SharingCoreProcess::SharingCoreProcess(QObject* parent) : QObject(parent) {
  connect(&m_process, &QProcess::finished, this, [this] { m_exited.complete(); });
  connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) m_exited.complete();
  });
}

SharingCoreProcess::~SharingCoreProcess() {
  m_process.disconnect();
  if (running()) {
    m_process.kill();
    m_process.waitForFinished(1000);
  }
  m_exited.complete();
}

SharedResult<> SharingCoreProcess::stop(Millis grace, Clock& clock) {
  if (!running()) return SharedResult<>::completed();
  m_process.terminate();
  QPointer<SharingCoreProcess> self(this);
  SharedResult<> exited = m_exited;
  return SharedResult<>::run([](QPointer<SharingCoreProcess> core, SharedResult<> ended, Millis limit,
                                Clock& timer) -> QCoro::Task<> {
    QCoro::Task<bool> waiting = runtimeWithin(ended, limit, timer);
    const bool inTime = co_await std::move(waiting);
    // One deaf to termination is killed; its end is not waited for.
    if (!inTime && core) core->m_process.kill();
  }(self, exited, grace, clock));
}

// ---- WindowsSharingRuntime ----

WindowsSharingRuntime::WindowsSharingRuntime(SharingHostCall host, Clock& clock,
                                             SharingResolverSource resolvers, QString executable,
                                             ControlConnector connector)
    : m_host(std::move(host)),
      m_clock(clock),
      m_resolvers(std::move(resolvers)),
      m_executable(executable.isEmpty() ? sharingProgramPath(sharingCoreProgramName())
                                        : std::move(executable)),
      m_connector(std::move(connector)) {}

SharedResult<> WindowsSharingRuntime::enable(bool enabled) {
  // Switched on again, perhaps with another core in place: try it afresh.
  if (enabled) *m_refused = false;
  if (enabled && m_xray) {
    // A program the user named: only an absolute path to an executable file.
    const QFileInfo named(m_executable);
    if (!named.isAbsolute() || !named.isFile() || !named.isExecutable()) {
      return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(AppI18n::pickCurrent(
          QStringLiteral("The Xray program set for network sharing is missing or cannot run."),
          QStringLiteral("为网络共享设置的 Xray 程序不存在或无法运行")))));
    }
  } else if (enabled && !QFileInfo(m_executable).isFile()) {
    return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(runtimeMissingText())));
  }
  SharedResult<engine::ChannelValue> told = m_host("setEnabled", engine::ChannelValue(enabled));
  return SharedResult<>::run(
      [](SharedResult<engine::ChannelValue> reply) -> QCoro::Task<> { co_await reply; }(told));
}

SharedResult<SharingNetwork> WindowsSharingRuntime::network() {
  SharedResult<engine::ChannelValue> asked = m_host("physicalNetwork", engine::ChannelValue());
  return SharedResult<SharingNetwork>::run(
      [](SharedResult<engine::ChannelValue> reply, LocalAddressSource local) -> QCoro::Task<SharingNetwork> {
        const engine::ChannelValue value = co_await reply;
        const engine::ChannelMap* map = value.asMap();
        const auto member = [map](const char* key) -> const engine::ChannelValue* {
          return map == nullptr ? nullptr : map->find(key);
        };
        const engine::ChannelValue* name = member("name");
        if (name == nullptr || name->asString() == nullptr || name->asString()->empty()) {
          throw DeploymentStateError(
              AppI18n::pickCurrent(QStringLiteral("No Ethernet or Wi-Fi connection is available"),
                                   QStringLiteral("没有可用的以太网或 Wi-Fi 出口")));
        }
        const auto flag = [&member](const char* key) {
          const engine::ChannelValue* v = member(key);
          return v != nullptr && v->asBool() != nullptr && *v->asBool();
        };
        const engine::ChannelValue* signature = member("signature");
        SharingNetwork network;
        network.name = QString::fromStdString(*name->asString());
        network.signature = signature != nullptr && signature->asString() != nullptr
                                ? QString::fromStdString(*signature->asString())
                                : network.name;
        network.ipv4 = flag("ipv4");
        network.ipv6 = flag("ipv6");
        if (local) {
          network.localAddresses = local();
          for (const QString& address : network.localAddresses)
            network.signature += QLatin1Char('|') + address;
        }
        co_return network;
      }(asked, m_localAddresses));
}

int WindowsSharingRuntime::_availablePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("No loopback port is free");
  const int port = probe.serverPort();
  probe.close();
  return port;
}

QCoro::Task<std::unique_ptr<SharingCoreProcess>> WindowsSharingRuntime::_spawn(
    nlohmann::ordered_json configuration) {
  return runtimeSpawn(m_host, m_executable, std::move(configuration));
}

SharedResult<std::shared_ptr<SharingTunnel>> WindowsSharingRuntime::start(const DeploymentServer& server,
                                                                          const DeploymentNetworkShare& share,
                                                                          const SharingNetwork& network,
                                                                          const QStringList& lanNetworks) {
  if (*m_refused) {
    return SharedResult<std::shared_ptr<SharingTunnel>>::failed(
        std::make_exception_ptr(SharingCoreRefusal(runtimeRefusalText())));
  }
  const QString token = deploymentRandomUuid();
  auto health = std::make_unique<SharingHealthServer>(QStringLiteral("/") + share.uuid, token, m_clock);
  if (!health->listen()) {
    return SharedResult<std::shared_ptr<SharingTunnel>>::failed(
        std::make_exception_ptr(std::runtime_error("The health answer cannot listen")));
  }
  int probePort = 0;
  try {
    probePort = _availablePort();
  } catch (...) {
    return SharedResult<std::shared_ptr<SharingTunnel>>::failed(std::current_exception());
  }
  const nlohmann::ordered_json configuration =
      buildSharingClientConfig(server, share, network, lanNetworks, health->port(), probePort, resolvers());
  QCoro::Task<std::unique_ptr<SharingCoreProcess>> spawning =
      runtimeSpawn(m_host, m_executable, configuration);
  return SharedResult<std::shared_ptr<SharingTunnel>>::run(
      [](QCoro::Task<std::unique_ptr<SharingCoreProcess>> spawn, std::unique_ptr<SharingHealthServer> server,
         DeploymentNetworkShare entry, QString secret, int port, Clock& clock,
         std::shared_ptr<bool> refused) -> QCoro::Task<std::shared_ptr<SharingTunnel>> {
        // A failure closes the health answer with `server` going out of scope.
        std::unique_ptr<SharingCoreProcess> process = co_await std::move(spawn);
        QObject::connect(&process->process(), &QProcess::finished, process.get(),
                         [refused](int code, QProcess::ExitStatus status) {
                           if (status == QProcess::NormalExit && code == kRefusedDocumentExit)
                             *refused = true;
                         });
        std::shared_ptr<SharingTunnel> tunnel = std::make_shared<WindowsSharingTunnel>(
            std::move(process), std::move(server), std::move(entry), std::move(secret), port, clock);
        co_return tunnel;
      }(std::move(spawning), std::move(health), share, token, probePort, m_clock, m_refused));
}

QCoro::Task<std::shared_ptr<DeploymentConnection>> WindowsSharingRuntime::control(
    const DeploymentServer& server) {
  // Everything used after the first wait is a copy: the runtime may go first.
  const DeploymentServer target = server;
  const SharingHostCall host = m_host;
  const QString executable = m_executable;
  const SharingResolvers resolvers = this->resolvers();
  const ControlConnector connector = m_connector;
  Clock& clock = m_clock;

  SharedResult<SharingNetwork> networkRead = network();
  const SharingNetwork physical = co_await networkRead;
  const int port = _availablePort();
  QCoro::Task<std::unique_ptr<SharingCoreProcess>> spawning =
      runtimeSpawn(host, executable, buildSharingControlConfig(target, physical, port, resolvers));
  std::unique_ptr<SharingCoreProcess> process = co_await std::move(spawning);
  try {
    bool reached = false;
    for (int attempt = 0; attempt < kControlAttempts && process->running() && !reached; ++attempt) {
      RuntimeSocket held(new QTcpSocket);
      QTcpSocket& socket = *held;
      socket.setProxy(QNetworkProxy::NoProxy);
      SharedResult<> connected = runtimeSignal(&socket, &QTcpSocket::connected);
      SharedResult<> refused = runtimeSignal(&socket, &QTcpSocket::errorOccurred);
      SharedResult<> settled;
      connected.onDone([settled]() mutable { settled.complete(); });
      refused.onDone([settled]() mutable { settled.complete(); });
      process->exited().onDone([settled]() mutable { settled.complete(); });
      socket.connectToHost(QHostAddress::LocalHost, quint16(port));
      QCoro::Task<bool> attemptWait = runtimeWithin(settled, kControlAttemptLimit, clock);
      co_await std::move(attemptWait);
      reached = socket.state() == QAbstractSocket::ConnectedState;
      socket.abort();
      if (reached || !process->running()) break;
      // The pause ends early when the core exits: no need to wait out the rest.
      SharedResult<> ended = process->exited();
      QCoro::Task<bool> pause = runtimeWithin(ended, kControlAttemptPause, clock);
      co_await std::move(pause);
    }
    if (!reached || !process->running()) {
      throw DeploymentStateError(
          AppI18n::pickCurrent(QStringLiteral("Cannot start the independent SSH channel"),
                               QStringLiteral("无法启动独立 SSH 通道")));
    }
    if (!connector) throw std::runtime_error("No SSH client for the control channel");
    QCoro::Task<std::shared_ptr<DeploymentConnection>> opening = connector(target, port);
    std::shared_ptr<DeploymentConnection> connection = co_await std::move(opening);
    std::shared_ptr<DeploymentConnection> channel =
        std::make_shared<SharingControlConnection>(std::move(connection), std::move(process), clock);
    co_return channel;
  } catch (...) {
    if (process) process->process().kill();
    throw;
  }
}

}  // namespace zelk
