#include "free_subscriptions/ip_browser/process_ip_browser.h"

#include <map>
#include <stdexcept>

#include <QCoreApplication>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "core/base/timeout.h"

namespace zelk {

namespace {

// A browser that prints this much without ending a line is broken.
constexpr qsizetype kIPBrowserLineLimit = 1 << 20;
// How long a disposed browser may take to end on its own before it is killed.
constexpr Millis kIPBrowserQuitGrace{2000};

// One run of the browser program and its line protocol.
class IPBrowserProcess final : public QObject {
 public:
  explicit IPBrowserProcess(Clock& clock) : m_clock(clock), m_process(new QProcess) {
    m_process->setStandardErrorFile(QProcess::nullDevice());
    connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { readOutput(); });
    connect(m_process, &QProcess::finished, this, [this] { ended(); });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) ended();
    });
  }
  // A run that is still going is killed and its process object kept until
  // the end arrives: deleting a running QProcess would wait for it here, on
  // the event loop.
  ~IPBrowserProcess() override {
    m_process->disconnect(this);
    if (m_process->state() == QProcess::NotRunning) {
      delete m_process;
      return;
    }
    connect(m_process, &QProcess::finished, m_process, &QObject::deleteLater);
    m_process->kill();
  }

  void start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    m_process->setProcessEnvironment(environment);
    m_process->start(program, arguments);
  }

  SharedResult<> ready() const { return m_ready; }

  // The answer to one request; fails when the browser ends first.
  SharedResult<nlohmann::json> request(nlohmann::json body) {
    if (m_ended.isDone())
      return SharedResult<nlohmann::json>::failed(
          std::make_exception_ptr(std::runtime_error("browser ended")));
    const std::int64_t id = m_nextId++;
    body["id"] = id;
    SharedResult<nlohmann::json> answer;
    m_pending.emplace(id, answer);
    m_process->write(
        QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
        '\n');
    return answer;
  }

  // Asks the browser to end (its input ends) and kills it when it does not
  // in time.
  SharedResult<> quit() {
    if (m_ended.isDone()) return m_ended;
    m_process->closeWriteChannel();
    if (!m_killTimer) {
      m_killTimer = m_clock.createTimer();
      m_killTimer->start(kIPBrowserQuitGrace, false, [this] { kill(); });
    }
    return m_ended;
  }

  // Without waiting: the end arrives through the event loop and completes
  // what quit() returned, and the lookup removes the browser's folder only
  // after that (or its own limit).
  void kill() {
    if (m_process->state() != QProcess::NotRunning) m_process->kill();
  }

 private:
  // Completions go through the event loop, holding only the results:
  // whoever waits may end this process object, which must not happen inside
  // its own signal.
  template <typename F>
  static void later(F settle) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(settle), Qt::QueuedConnection);
  }

  void readOutput() {
    m_buffer += m_process->readAllStandardOutput();
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
      const QByteArray line = m_buffer.left(end);
      m_buffer.remove(0, end + 1);
      answered(nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false));
    }
    if (m_buffer.size() > kIPBrowserLineLimit) {
      m_buffer.clear();
      kill();
    }
  }

  void answered(const nlohmann::json& line) {
    if (!line.is_object()) return;
    if (line.value("ready", nlohmann::json()) == true) {
      later([ready = m_ready]() mutable { ready.complete(); });
      return;
    }
    const nlohmann::json id = line.value("id", nlohmann::json());
    if (!id.is_number_integer()) return;
    const auto found = m_pending.find(id.get<std::int64_t>());
    if (found == m_pending.end()) return;
    later([answer = found->second, line]() mutable { answer.complete(line); });
    m_pending.erase(found);
  }

  void ended() {
    if (m_ended.isDone() || m_endQueued) return;
    m_endQueued = true;
    auto pending = std::exchange(m_pending, {});
    later([pending = std::move(pending), ready = m_ready, done = m_ended]() mutable {
      const auto gone = std::make_exception_ptr(std::runtime_error("browser ended"));
      for (auto& [id, answer] : pending) answer.fail(gone);
      ready.fail(gone);
      done.complete();
    });
  }

  Clock& m_clock;
  QProcess* m_process;  // owned; outlives this object while its run ends
  QByteArray m_buffer;
  SharedResult<> m_ready;
  SharedResult<> m_ended;
  bool m_endQueued = false;
  std::map<std::int64_t, SharedResult<nlohmann::json>> m_pending;
  std::int64_t m_nextId = 1;
  std::unique_ptr<Timer> m_killTimer;
};

// The answer's `key`; throws for an answer that reports an error.
nlohmann::json ipBrowserAnswerField(const nlohmann::json& answer, const char* key) {
  if (answer.contains("error")) throw std::runtime_error("browser refused a request");
  return answer.value(key, nlohmann::json());
}

class ProcessIPBrowserView final : public IPBrowserView {
 public:
  ProcessIPBrowserView(std::shared_ptr<IPBrowserProcess> process, std::int64_t view)
      : m_process(std::move(process)), m_view(view) {}

  SharedResult<std::optional<QString>> evaluate(const QString& script) override {
    return SharedResult<std::optional<QString>>::run(
        evaluated(m_process->request({{"op", "eval"}, {"view", m_view}, {"script", script.toStdString()}})));
  }

  SharedResult<> dispose() override {
    if (!m_disposed) m_disposed = m_process->request({{"op", "close"}, {"view", m_view}});
    return SharedResult<>::run(closed(*m_disposed));
  }

 private:
  static QCoro::Task<std::optional<QString>> evaluated(SharedResult<nlohmann::json> answering) {
    const nlohmann::json answer = co_await answering;
    const nlohmann::json value = ipBrowserAnswerField(answer, "value");
    if (!value.is_string()) co_return std::nullopt;
    co_return QString::fromStdString(value.get<std::string>());
  }
  static QCoro::Task<> closed(SharedResult<nlohmann::json> closing) {
    const nlohmann::json answer = co_await closing;
    if (answer.contains("error")) throw std::runtime_error("browser refused to close a view");
  }

  std::shared_ptr<IPBrowserProcess> m_process;
  std::int64_t m_view;
  std::optional<SharedResult<nlohmann::json>> m_disposed;
};

class ProcessIPBrowserEnvironment final : public IPBrowserEnvironment {
 public:
  explicit ProcessIPBrowserEnvironment(std::shared_ptr<IPBrowserProcess> process)
      : m_process(std::move(process)) {}
  ~ProcessIPBrowserEnvironment() override { m_process->kill(); }

  SharedResult<std::shared_ptr<IPBrowserView>> startView(const QUrl& page) override {
    return SharedResult<std::shared_ptr<IPBrowserView>>::run(
        opened(m_process, m_process->request({{"op", "open"}, {"url", page.toString().toStdString()}})));
  }

  SharedResult<> dispose() override { return m_process->quit(); }

 private:
  static QCoro::Task<std::shared_ptr<IPBrowserView>> opened(std::shared_ptr<IPBrowserProcess> process,
                                                            SharedResult<nlohmann::json> opening) {
    const nlohmann::json answer = co_await opening;
    const nlohmann::json view = ipBrowserAnswerField(answer, "view");
    if (!view.is_number_integer()) throw std::runtime_error("browser opened no view");
    co_return std::make_shared<ProcessIPBrowserView>(process, view.get<std::int64_t>());
  }

  std::shared_ptr<IPBrowserProcess> m_process;
};

QCoro::Task<std::shared_ptr<IPBrowserEnvironment>> startedIPBrowser(std::shared_ptr<IPBrowserProcess> process,
                                                                    Clock& clock) {
  auto waiting = withTimeout(process->ready(), ZelkNodeIPBrowser::kEnvironmentLimit, clock);
  const auto ready = co_await waiting;
  if (!ready) {
    process->kill();
    throw std::runtime_error("browser did not start in time");
  }
  co_return std::make_shared<ProcessIPBrowserEnvironment>(process);
}

}  // namespace

QString ipBrowserProgramName() { return QStringLiteral("zelk-ip-browser"); }

IPBrowserEnvironmentMaker ipBrowserProcessMaker(QString program, Clock& clock,
                                                QProcessEnvironment environment) {
  return [program, &clock, environment](const QString& userDataFolder, const QStringList& switches) {
    auto process = std::make_shared<IPBrowserProcess>(clock);
    process->start(program, QStringList{QStringLiteral("--data-folder=") + userDataFolder} + switches,
                   environment);
    return SharedResult<std::shared_ptr<IPBrowserEnvironment>>::run(startedIPBrowser(process, clock));
  };
}

}  // namespace zelk
