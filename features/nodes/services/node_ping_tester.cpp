#include "features/nodes/services/node_ping_tester.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <QProcess>
#include <QRegularExpression>

#include "core/api/platform_words.h"
#include "core/base/shared_result.h"
#include "core/base/system_program.h"
#include "core/base/timeout.h"

namespace zelk {

namespace {

constexpr int kMaxLatencyMs = 60000;
// Ping prints a few lines, its reply line first; past this much output per
// channel the rest is dropped unread so a runaway program costs no memory.
constexpr qsizetype kOutputCap = 1024 * 1024;

// A host written as an IPv6 literal in brackets ("[::1]", as in URLs) is the
// address inside them: ping refuses the brackets.
QString pingHostText(const QString& server) {
  QString host = server.trimmed();
  if (host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) &&
      host.contains(QLatin1Char(':'))) {
    host = host.mid(1, host.size() - 2).trimmed();
  }
  return host;
}

struct PingRun {
  QByteArray out;
  QByteArray err;
  SharedResult<int> exited;  // exit code; -1 crashed, -2 never started
};

void appendCapped(QByteArray& into, const QByteArray& chunk) {
  const qsizetype room = kOutputCap - into.size();
  if (room > 0) into.append(chunk.left(room));
}

}  // namespace

QStringList pingArguments(const QString& host) {
  QStringList args;
  if (host.contains(QLatin1Char(':'))) args << QStringLiteral("-6");
  for (const char* argument : kPingOnceArguments) args << QString::fromLatin1(argument);
  args << host;
  return args;
}

int parsePingLatency(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("(?:time|\u65f6\u95f4)\\s*[=<]\\s*([0-9]+(?:[.,][0-9]+)?)\\s*ms"),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return 0;
  QString number = match.captured(1);
  const qsizetype comma = number.indexOf(QLatin1Char(','));
  if (comma >= 0) number[comma] = QLatin1Char('.');
  // Clamp on the digits before any conversion: a whole part of more than five
  // digits is above the cap whatever follows, and would overflow an int.
  const qsizetype dot = number.indexOf(QLatin1Char('.'));
  QStringView whole = QStringView(number).left(dot < 0 ? number.size() : dot);
  while (whole.size() > 1 && whole.front() == QLatin1Char('0')) whole = whole.mid(1);
  if (whole.size() > 5) return kMaxLatencyMs;
  bool ok = false;
  const double value = number.toDouble(&ok);
  if (!ok || !std::isfinite(value)) return 0;
  return static_cast<int>(std::clamp(std::ceil(value), 1.0, static_cast<double>(kMaxLatencyMs)));
}

QCoro::Task<int> NodePingTester::pingHost(QString server) const {
  const QString host = pingHostText(server);
  if (host.isEmpty() || host.startsWith(QLatin1Char('-'))) co_return 0;

  // The process has no parent and deletes itself when it ends: a ping that
  // outlives our wait must not be killed, and destroying a running QProcess
  // would kill it.
  auto run = std::make_shared<PingRun>();
  auto* process = new QProcess;
  QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                   [run, process]() { appendCapped(run->out, process->readAllStandardOutput()); });
  QObject::connect(process, &QProcess::readyReadStandardError, process,
                   [run, process]() { appendCapped(run->err, process->readAllStandardError()); });
  QObject::connect(process, &QProcess::finished, process,
                   [run, process](int code, QProcess::ExitStatus status) {
                     appendCapped(run->out, process->readAllStandardOutput());
                     appendCapped(run->err, process->readAllStandardError());
                     run->exited.complete(status == QProcess::NormalExit ? code : -1);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process, [run, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    run->exited.complete(-2);
    process->deleteLater();
  });
  process->start(systemProgram(QStringLiteral("PING.EXE"), QStringLiteral("ping")), pingArguments(host),
                 QIODevice::ReadOnly);

  auto wait = withTimeout(run->exited, timeout + Millis(1000), *m_clock);
  const std::optional<int> exitCode = co_await wait;
  if (!exitCode || *exitCode != 0) co_return 0;
  const QString output = systemProgramText(run->out) + QLatin1Char('\n') + systemProgramText(run->err);
  co_return parsePingLatency(output);
}

QCoro::Task<NodeLatencies> NodePingTester::test(QList<Node> nodes, NodeProgress onProgress) const {
  NodeLatencies result;
  const qsizetype group = std::max(1, concurrency);
  for (qsizetype start = 0; start < nodes.size(); start += group) {
    const QList<Node> members = nodes.mid(start, group);
    std::vector<SharedResult<int>> pings;
    pings.reserve(members.size());
    for (const Node& node : members) {
      SharedResult<int> ping = SharedResult<int>::run(pingHost(node.server));
      ping.onDone([ping, id = node.id, onProgress]() {
        if (onProgress) onProgress(id, ping.isFailed() ? 0 : ping.get());
      });
      pings.push_back(std::move(ping));
    }
    for (std::size_t i = 0; i < pings.size(); ++i) {
      int latency = 0;
      try {
        latency = co_await pings[i];
      } catch (...) {
        latency = 0;
      }
      result[members[static_cast<qsizetype>(i)].id] = latency;
    }
  }
  co_return result;
}

}  // namespace zelk
