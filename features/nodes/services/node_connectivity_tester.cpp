/*
 * Measures node delays by starting a short-lived core process on a temporary configuration and
 * asking its local HTTP controller for each proxy's delay; it also looks up a node's IP details
 * through a browser routed over such a core. Nodes are tested in batches, one core at a time, and
 * a batch whose core fails to start is halved until the failing node stands alone. Both uses wait
 * for readiness before the first real request, then close the client, stop the core and remove the
 * folder, in that order. A delay of 0 stands for no measurement.
 */
#include "features/nodes/services/node_connectivity_tester.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/base/child_process.h"
#include "core/base/error_text.h"
#include "core/base/shared_result.h"
#include "core/base/timeout.h"
#include "core/mihomo/loopback_proxy_credentials.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "features/nodes/services/node_probe_queue.h"
#include "features/nodes/services/probe_http_client.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

constexpr int kKeptLogLines = 30;
// A core that prints one endless line still gives a readable error.
constexpr qsizetype kLogLineLimit = 4096;
// 50 attempts have 49 pauses of 100 ms between them, so a silent core is given at least 4.9 s,
// plus the time the requests themselves take.
constexpr int kReadinessAttempts = 50;
constexpr Millis kReadinessPause{100};
constexpr Millis kExitWait{2000};

// One probe core process: its output lines (last 30, when kept) and its end.
class ProbeCore {
 public:
  // Held by shared pointer because the process's signal handlers write to it and may still run
  // after ProbeCore is gone. exitCode stays empty while the core runs and when it never started;
  // ended completes in both outcomes, so a waiter needs no second signal.
  struct State {
    QStringList lines;
    QByteArray partial[2];
    std::optional<int> exitCode;
    bool failedToStart = false;
    QString startError;
    SharedResult<> ended;
  };

  ProbeCore(const QString& executable, const QString& folder, bool keepOutput)
      : m_state(std::make_shared<State>()), m_process(new QProcess) {
    auto state = m_state;
    QProcess* process = m_process;
    process->setProgram(executable);
    process->setArguments({QStringLiteral("-d"), folder, QStringLiteral("-f"), configPath(folder)});
    process->setWorkingDirectory(folder);
    // A probe core killed with the program would hold its port and keep testing.
    endWithThisProgram(*process);
    if (keepOutput) {
      // These two connections are remembered so that stop() can cut them; those for the end of the
      // process stay, since the state and the destructor depend on them.
      m_subscriptions << QObject::connect(
          process, &QProcess::readyReadStandardOutput, process,
          [state, process]() { appendOutput(*state, 0, process->readAllStandardOutput(), false); });
      m_subscriptions << QObject::connect(
          process, &QProcess::readyReadStandardError, process,
          [state, process]() { appendOutput(*state, 1, process->readAllStandardError(), false); });
    } else {
      process->setStandardOutputFile(QProcess::nullDevice());
      process->setStandardErrorFile(QProcess::nullDevice());
    }
    QObject::connect(process, &QProcess::finished, process,
                     [state, process, keepOutput](int code, QProcess::ExitStatus status) {
                       // The remaining output is read before ended completes, so whoever wakes up
                       // on it finds the last lines. The final flag also takes a last line that
                       // has no newline.
                       if (keepOutput) {
                         appendOutput(*state, 0, process->readAllStandardOutput(), true);
                         appendOutput(*state, 1, process->readAllStandardError(), true);
                       }
                       // A crash or kill has no meaningful exit code and is recorded as -1.
                       state->exitCode = status == QProcess::NormalExit ? code : -1;
                       state->ended.complete();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [state, process](QProcess::ProcessError error) {
                       // QProcess emits finished after a crash but not after a failed start, so
                       // only this error has to complete ended here.
                       if (error != QProcess::FailedToStart) return;
                       state->failedToStart = true;
                       state->startError = process->errorString();
                       state->ended.complete();
                     });
    // Started after all the connections are made, so that an immediate failure to start is not
    // missed.
    process->start(QIODevice::ReadOnly);
  }

  // The process object goes through the event loop: this may run from inside
  // one of its own signals, and destroying a running QProcess blocks until it
  // is gone.
  ~ProbeCore() {
    if (m_process->state() == QProcess::NotRunning) {
      m_process->deleteLater();
    } else {
      QObject::connect(m_process, &QProcess::finished, m_process, &QObject::deleteLater);
      m_process->kill();
    }
  }

  static QString configPath(const QString& folder) { return folder + QStringLiteral("/config.json"); }

  bool hasEnded() const { return m_state->exitCode.has_value() || m_state->failedToStart; }
  const State& state() const { return *m_state; }
  // Null once the process object is gone.
  QPointer<QProcess> process() const { return m_process; }

  // Kills the core, waits at most 2 s for its end, then stops reading it.
  QCoro::Task<> stop(Clock& clock) {
    // Nothing is killed when the end was already seen. If the wait below times out, the destructor
    // still deletes the process object once it finishes.
    if (!m_state->ended.isDone() && m_process->state() != QProcess::NotRunning) m_process->kill();
    auto wait = withTimeout(m_state->ended, kExitWait, clock);
    co_await wait;
    for (const QMetaObject::Connection& c : std::as_const(m_subscriptions)) QObject::disconnect(c);
    m_subscriptions.clear();
    // The wait may have ended inside the process's own signal; the caller's
    // clean-up and the next batch run from the event loop instead.
    SharedResult<> later;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [later]() mutable { later.complete(); }, Qt::QueuedConnection);
    co_await later;
  }

 private:
  // Each channel keeps its own unfinished line, so pieces of standard output and standard error
  // never join. "ab\ncd" adds "ab" and keeps "cd"; a following "e\n" then adds "cde". Splitting
  // bytes before decoding keeps a UTF-8 character whole when it is spread over two chunks.
  static void appendOutput(State& state, int channel, const QByteArray& chunk, bool final) {
    QByteArray& partial = state.partial[channel];
    partial.append(chunk);
    qsizetype start = 0;
    while (true) {
      const qsizetype end = partial.indexOf('\n', start);
      if (end < 0) break;
      addLine(state, partial.mid(start, end - start));
      start = end + 1;
    }
    partial.remove(0, start);
    // An unfinished line is given up as it stands once it exceeds 4 * 4096 = 16384 bytes, which
    // bounds the memory a core without newlines can take.
    if (final || partial.size() > kLogLineLimit * 4) {
      addLine(state, partial);
      partial.clear();
    }
  }

  // Blank lines are dropped, so an empty list means the core printed nothing readable. Beyond 30
  // lines the oldest goes first, as the reason for a failed start tends to come last.
  static void addLine(State& state, const QByteArray& raw) {
    QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty()) return;
    if (line.size() > kLogLineLimit) line = line.left(kLogLineLimit) + QStringLiteral("…");
    state.lines.append(line);
    while (state.lines.size() > kKeptLogLines) state.lines.removeFirst();
  }

  std::shared_ptr<State> m_state;
  QProcess* m_process;
  QList<QMetaObject::Connection> m_subscriptions;
};

QString createProbeFolder(const QString& prefix) {
  QTemporaryDir dir(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
  if (!dir.isValid()) {
    throw MihomoException(QStringLiteral("真连接检测临时目录创建失败: ") + dir.errorString());
  }
  // The guard object is destroyed on return and would delete the folder with it; from here on the
  // caller must pass the path to removeProbeFolder().
  dir.setAutoRemove(false);
  // It holds node credentials (and the lookup password).
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return dir.path();
}

void writeProbeConfig(const QString& folder, const QByteArray& config) {
  QFile file(ProbeCore::configPath(folder));
  // NewOnly refuses an existing file, and the owner-only permissions apply from creation on. The
  // flush is checked too, because a full disk may show only when buffered bytes are written out.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner) ||
      file.write(config) != config.size() || !file.flush()) {
    throw MihomoException(QStringLiteral("真连接检测配置写入失败: ") + file.errorString());
  }
  file.close();
}

void removeProbeFolder(const QString& folder) {
  // QDir treats an empty path as the current directory, so without this check an empty name would
  // delete the program's working directory.
  if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

// A test cancelled while its probe core came up: no start failure to halve.
class NodeTestCancelled : public std::runtime_error {
 public:
  NodeTestCancelled() : std::runtime_error("node test cancelled") {}
};

quint16 reservePortOrFail() {
  const quint16 port = reserveProbePort();
  if (port == 0) throw MihomoException(QStringLiteral("真连接检测端口分配失败"));
  return port;
}

// Polls GET /version until it answers 200; the core's own end or 50 failed
// attempts raise MihomoStartException with what it printed, a cancel
// NodeTestCancelled at once.
QCoro::Task<> waitUntilReady(ProbeHttpClient& client, quint16 port, const ProbeCore& core, Clock& clock,
                             CancelHandle cancel = {}) {
  const auto logText = [&core]() { return core.state().lines.join(QLatin1Char('\n')); };
  QString lastError;
  for (int attempt = 0; attempt < kReadinessAttempts; ++attempt) {
    if (attempt > 0) {
      SharedResult<> pause = SharedResult<>::run(clock.sleep(kReadinessPause));
      // A cancel completes the pause itself, so the loop goes on at once instead of sleeping out
      // the 100 ms.
      CancelCallbackScope endPause(cancel, [pause]() mutable { pause.complete(); });
      co_await pause;
    }
    // This comes before the checks on the process: a cancel also kills the core, and its end would
    // otherwise be reported as a failed start.
    if (isCancelled(cancel)) throw NodeTestCancelled();
    if (core.state().failedToStart) {
      // Not a start failure of this batch: the program itself cannot run.
      throw MihomoUnavailableException(
          MihomoUnavailableException::coreMissingForNodeTest(),
          std::make_exception_ptr(std::runtime_error(core.state().startError.toStdString())));
    }
    if (core.hasEnded()) {
      const QString log = logText();
      // The exit code is present here, because a core that never started was handled above. Its
      // own output is preferred, since it usually names the bad setting.
      throw MihomoStartException(log.isEmpty() ? QStringLiteral("真连接检测内核启动失败，退出码 ") +
                                                     QString::number(*core.state().exitCode)
                                               : log);
    }
    try {
      auto request = client.get(port, QByteArrayLiteral("/version"), {1000ms, 1000ms, 1000ms});
      const ProbeHttpClient::Response response = co_await request;
      if (response.status == 200) co_return;
      lastError = QStringLiteral("HTTP ") + QString::number(response.status);
    } catch (...) {
      // A refused connection is normal while the core is still coming up, so the error is only
      // kept for the final message and the next attempt follows.
      lastError = errorText(std::current_exception());
    }
  }
  const QString log = logText();
  if (!log.isEmpty()) throw MihomoStartException(log);
  if (lastError.isEmpty()) lastError = QStringLiteral("no answer");
  throw MihomoStartException(QStringLiteral("真连接检测内核未就绪: ") + lastError);
}

}  // namespace

// Listening on port 0 lets the system choose a free port. The server is closed again so that the
// core can bind that port; 0 as the result means that listening failed.
quint16 reserveProbePort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

int parseNodeDelayAnswer(int status, const QByteArray& body) {
  if (status != 200) return 0;
  // With exceptions switched off, text that is not JSON gives a discarded value, which is checked
  // next.
  const auto json = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return 0;
  const auto delay = json.find("delay");
  if (delay == json.end() || !delay->is_number()) return 0;
  const double value = delay->get<double>();
  // A value that no int can hold is no measurement.
  if (!std::isfinite(value) || value >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) return 0;
  // The fraction is cut off: 123.9 becomes 123, and 0.5 becomes 0, which counts as no measurement.
  const int ms = static_cast<int>(std::trunc(value));
  return ms > 0 ? ms : 0;
}

QCoro::Task<int> probeNodeDelay(ProbeHttpClient& client, quint16 controllerPort, QString proxyName,
                                QString url, Millis timeout, Clock& clock) {
  Q_UNUSED(clock);
  // The name becomes one path segment, so a slash or space in it must be encoded: "a/b 1" turns
  // into "a%2Fb%201". The core gets the same timeout as the request, and the second limit of the
  // request is a second longer: 5000 ms gives 5000, 6000 and 5000.
  const QByteArray target = "/proxies/" + QUrl::toPercentEncoding(proxyName) +
                            "/delay?url=" + QUrl::toPercentEncoding(url) +
                            "&timeout=" + QByteArray::number(timeout.count());
  try {
    auto request = client.get(controllerPort, target, {timeout, timeout + Millis(1000), timeout});
    const ProbeHttpClient::Response response = co_await request;
    co_return parseNodeDelayAnswer(response.status, response.body);
  } catch (...) {
    // A failed request counts as an unreachable node, so one bad probe does not end the others.
    co_return 0;
  }
}

NodeConnectivityTester::NodeConnectivityTester(std::optional<QString> executablePath, QString url,
                                               Clock& clock)
    : executablePath(std::move(executablePath)), url(std::move(url)), m_clock(&clock) {}

QCoro::Task<NodeLatencies> NodeConnectivityTester::test(QList<Node> nodes, NodeProgress onProgress) {
  NodeLatencies result;
  if (nodes.isEmpty()) co_return result;
  if (!executablePath || !QFileInfo(*executablePath).isFile()) {
    throw MihomoUnavailableException(MihomoUnavailableException::coreMissingForNodeTest());
  }
  const QString executable = *executablePath;
  // At least 1, since a step of 0 would repeat the same start forever. With 250 nodes and a size
  // of 100 the batches start at 0, 100 and 200, and the last holds 50.
  const qsizetype size = std::max(1, batchSize);
  for (qsizetype start = 0; start < nodes.size() && !isCancelled(cancel); start += size) {
    auto batch = testRecovering(executable, nodes.mid(start, size), onProgress);
    const NodeLatencies part = co_await batch;
    for (const auto& [id, ms] : part) result[id] = ms;
  }
  co_return result;
}

// Only MihomoStartException leads to halving; other errors pass on to the caller, because a
// smaller batch would not help. With four nodes of which the third stops the core, the run of 4
// fails, the first 2 pass, the last 2 fail, and the third alone gets 0 while the fourth is
// measured.
QCoro::Task<NodeLatencies> NodeConnectivityTester::testRecovering(QString executable, QList<Node> batch,
                                                                  NodeProgress onProgress) {
  std::optional<NodeLatencies> measured;
  try {
    auto run = testBatch(executable, batch, onProgress);
    measured = co_await run;
  } catch (const MihomoStartException&) {
    measured.reset();
  }
  if (measured) {
    NodeLatencies out = std::move(*measured);
    co_return out;
  }
  // A cancelled test starts no further core to find the failing node.
  if (isCancelled(cancel)) co_return NodeLatencies{};
  if (batch.size() == 1) {
    const std::int64_t id = batch.first().id;
    if (onProgress) onProgress(id, 0);
    NodeLatencies out{{id, 0}};
    co_return out;
  }
  const qsizetype half = batch.size() / 2;
  // The halves run one after the other, so at most one core of this test is up at a time. With an
  // odd size the second half is the larger: 5 splits into 2 and 3.
  auto first = testRecovering(executable, batch.mid(0, half), onProgress);
  NodeLatencies out = co_await first;
  auto second = testRecovering(executable, batch.mid(half), onProgress);
  const NodeLatencies rest = co_await second;
  for (const auto& [id, ms] : rest) out[id] = ms;
  co_return out;
}

QCoro::Task<int> NodeConnectivityTester::testProxy(ProbeHttpClient& client, quint16 controllerPort,
                                                   QString proxyName) {
  auto probe = probeNodeDelay(client, controllerPort, proxyName, url, timeout, *m_clock);
  const int ms = co_await probe;
  co_return ms;
}

QCoro::Task<NodeLatencies> NodeConnectivityTester::testBatch(QString executable, QList<Node> batch,
                                                             NodeProgress onProgress) {
  const quint16 port = reservePortOrFail();
  const QString secret = randomToken(32);
  // The port and the secret go into the configuration as well as into the client below; both sides
  // must use the same pair or the core refuses the requests.
  const NodeProbePlan plan = buildNodeProbePlan(batch, port, secret);
  NodeLatencies result;
  QList<std::int64_t> rejected;
  // Nodes the plan could not take get 0 without a probe, so they still appear in the result.
  for (const Node& node : std::as_const(batch)) {
    if (plan.rejectedNodeIds.contains(node.id)) {
      result[node.id] = 0;
      rejected << node.id;
    }
  }
  if (plan.proxyNames.isEmpty()) {
    // No core is needed when every node was rejected, so nothing can fail later and the progress
    // is reported straight away.
    if (onProgress) {
      for (const std::int64_t id : std::as_const(rejected)) onProgress(id, 0);
    }
    co_return result;
  }

  if (isCancelled(cancel)) co_return result;

  const QString folder = createProbeFolder(QStringLiteral("zelk-node-probe-"));
  ProbeHttpClient client(*m_clock);
  client.setBearer(secret.toLatin1());
  std::unique_ptr<ProbeCore> core;
  // C++ does not allow co_await in a catch block, so the error is kept here and thrown again only
  // after the clean-up, which has to wait for the core.
  std::exception_ptr failure;
  try {
    writeProbeConfig(folder, plan.config);
    core = std::make_unique<ProbeCore>(executable, folder, true);
    // A cancel ends the delay requests in flight and the core at once, in a
    // later turn of the event loop: it may come from inside a step of this test.
    CancelCallbackScope stopOnCancel(
        cancel, [client = QPointer<ProbeHttpClient>(&client), process = core->process()] {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [client, process] {
                if (client) client->closeForcibly();
                if (process && process->state() != QProcess::NotRunning) process->kill();
              },
              Qt::QueuedConnection);
        });
    auto ready = waitUntilReady(client, port, *core, *m_clock, cancel);
    co_await ready;
    // Rejected nodes are reported only once the core is ready: after a failed start
    // testRecovering() runs them again in halves, and an earlier report would be repeated.
    if (onProgress) {
      for (const std::int64_t id : std::as_const(rejected)) onProgress(id, 0);
    }
    const int workers = std::clamp(concurrency, 1, kNodeProbeWorkers);
    // The function and what it refers to must outlive the probes, which holds because they are
    // awaited inside this block. It is no coroutine itself; measureOne() takes its own copy of the
    // entry.
    std::function<QCoro::Task<>(const std::pair<std::int64_t, QString>&)> measure =
        [&](const std::pair<std::int64_t, QString>& entry) -> QCoro::Task<> {
      return measureOne(client, port, entry, result, onProgress);
    };
    auto probes = forEachNodeProbe(plan.proxyNames, measure, workers, cancel);
    co_await probes;
  } catch (...) {
    failure = std::current_exception();
  }

  // The folder goes last, since the core runs in it and reads its configuration there.
  client.closeForcibly();
  if (core) {
    auto stop = core->stop(*m_clock);
    co_await stop;
  }
  core.reset();
  removeProbeFolder(folder);
  // A cancelled test hands back what it measured before the cancel.
  if (isCancelled(cancel)) co_return result;
  // Reached only without a cancel, so NodeTestCancelled never gets to the caller. A start failure
  // leaves here for testRecovering() to catch.
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<> NodeConnectivityTester::measureOne(ProbeHttpClient& client, quint16 port,
                                                 std::pair<std::int64_t, QString> entry,
                                                 NodeLatencies& result, NodeProgress onProgress) {
  auto probe = testProxy(client, port, entry.second);
  const int ms = co_await probe;
  // A delay request ended by the cancel measured nothing.
  if (isCancelled(cancel)) co_return;
  // Without the check above, the 0 of an aborted request would be stored and shown as a dead node.
  result[entry.first] = ms;
  if (onProgress) onProgress(entry.first, ms);
}

// Gives nothing when no browser or core is available, when the plan takes no proxy for the node,
// or when a step inside the try block fails. Failures to get a port or a folder come earlier and
// are thrown.
QCoro::Task<std::optional<NodeIPBrowserResult>> NodeConnectivityTester::lookupIPInfo(Node node) {
  const std::optional<InstalledIPBrowser> installed = installedIPBrowser();
  if (!installed) co_return std::nullopt;
  if (!executablePath || !QFileInfo(*executablePath).isFile()) co_return std::nullopt;
  const QString executable = *executablePath;

  const quint16 controllerPort = reservePortOrFail();
  quint16 browserPort = reservePortOrFail();
  // Each port is released before the next is asked for, so the system may hand out the same one
  // twice, and the core needs two different ones. After 100 further draws that all collide it
  // gives up.
  for (int tries = 0; browserPort == controllerPort; ++tries) {
    if (tries >= 100) throw MihomoException(QStringLiteral("真连接检测端口分配失败"));
    browserPort = reservePortOrFail();
  }
  const QString password = randomToken(24);
  const QString secret = randomToken(32);
  const NodeProbePlan plan = buildNodeProbePlan({node}, controllerPort, secret, browserPort, password);
  if (plan.proxyNames.isEmpty()) co_return std::nullopt;

  const QString folder = createProbeFolder(QStringLiteral("zelk-ip-probe-"));
  ProbeHttpClient client(*m_clock);
  client.setBearer(secret.toLatin1());
  std::unique_ptr<ProbeCore> core;
  std::unique_ptr<LoopbackIPBrowserProxy> proxy;
  std::optional<NodeIPBrowserResult> found;
  try {
    writeProbeConfig(folder, plan.config);
    // Output is discarded, as a failed start ends in an empty result and nobody would read the
    // log.
    core = std::make_unique<ProbeCore>(executable, folder, false);
    auto ready = waitUntilReady(client, controllerPort, *core, *m_clock);
    co_await ready;
    auto starting = installed->startProxy(password, browserPort);
    proxy = co_await starting;
    // startProxy() may give no proxy; the lookup is then skipped and the result stays empty.
    if (proxy) {
      auto lookup = installed->browser->lookup(proxy->browserProxy());
      found = co_await lookup;
    }
  } catch (...) {
    found.reset();
  }

  client.closeForcibly();
  if (proxy) {
    try {
      auto closing = proxy->close();
      // An error while closing is swallowed so that the core is still stopped and the folder with
      // its credentials still removed.
      co_await closing;
    } catch (...) {
    }
    proxy.reset();
  }
  if (core) {
    auto stop = core->stop(*m_clock);
    co_await stop;
  }
  core.reset();
  removeProbeFolder(folder);
  co_return found;
}

}  // namespace zelk
