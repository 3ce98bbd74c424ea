/*
 * Checks how ping output becomes a latency, which arguments ping gets, and how NodePingTester runs
 * many pings at once. The tester is driven against a shell script named ping, placed first on
 * PATH, whose behaviour depends on the host it receives. The script's log shows how many processes
 * started and ended, a release file decides when blocked ones finish, and a fake clock decides
 * when the time limit passes. The last test uses the machine's real ping and skips itself where
 * that cannot work.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "features/nodes/services/node_ping_tester.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(ParsePingLatency, ReadsEnglishAndChineseReplies) {
  // Fractions round up, so 2,5 becomes 3 and 0.045 becomes 1. Zero means that no time was read,
  // which is why a reported time=0ms gives 1. Values above 60000 are cut to it, even digits too
  // long for an integer, and a number without its ms unit does not count.
  const struct {
    const char* what;
    const char* output;
    int latency;
  } rows[] = {
      {"english", "Reply from 1.2.3.4: bytes=32 time=23ms TTL=55", 23},
      {"chinese_below_one", "来自 1.2.3.4 的回复: 字节=32 时间<1ms TTL=55", 1},
      {"decimal_comma_rounds_up", "TIME=2,5MS", 3},
      {"linux_decimal_point", "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 1},
      {"no_time", "Request timed out.", 0},
      {"above_cap", "time=70000ms", 60000},
      {"beyond_any_integer", "time=99999999999999999999ms", 60000},
      {"leading_zeros", "time=000000000012ms", 12},
      {"zero", "time=0ms", 1},
      {"first_match_wins", "time=5ms\ntime=9ms", 5},
      {"no_unit", "time=5", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(parsePingLatency(QString::fromUtf8(row.output)), row.latency);
  }
  // The parser itself finds a time behind two million other characters; the hugetail row below
  // expects 0 because there the text first passes through the tester.
  EXPECT_EQ(parsePingLatency(QString(2'000'000, QLatin1Char('x')) + QStringLiteral(" time=7ms")), 7);
}

TEST(PingArguments, AddsTheIpv6FlagOnlyForAColon) {
  EXPECT_EQ(pingArguments(QStringLiteral("2001:db8::1")),
            QStringList({"-6", "-c", "1", "-W", "3", "2001:db8::1"}));
  EXPECT_EQ(pingArguments(QStringLiteral("1.2.3.4")), QStringList({"-c", "1", "-W", "3", "1.2.3.4"}));
  EXPECT_EQ(pingArguments(QStringLiteral("example.com")), QStringList({"-c", "1", "-W", "3", "example.com"}));
}

// A fake `ping` first on PATH. It logs every call ("start <args>", "done
// <host>") and behaves after the host it is given.
class FakePing : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test::sandboxRoot() + QStringLiteral("/fake-ping");
    QDir().mkpath(m_dir);
    m_log = m_dir + QStringLiteral("/calls.log");
    m_release = m_dir + QStringLiteral("/release");
    QFile script(m_dir + QStringLiteral("/ping"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The host is the last argument, so the empty loop leaves it in $last. The exit1 branch logs
    // its own "done" line because exit skips the one at the end, and TearDown compares the two
    // counts. %1 and %2 are filled in by arg(), so a percent sign followed by a digit cannot be
    // used for anything else in this script.
    script.write(QStringLiteral(R"(#!/bin/sh
for last; do :; done
echo "start $*" >> '%1'
case "$last" in
  english) echo "Reply from 1.2.3.4: bytes=32 time=23ms TTL=55" ;;
  chinese) echo "来自 1.2.3.4 的回复: 字节=32 时间<1ms TTL=55" ;;
  comma) echo "TIME=2,5MS" ;;
  notime) echo "Request timed out." ;;
  stderr) echo "time=17ms" >&2 ;;
  exit1) echo "time=5ms"; echo "done $last" >> '%1'; exit 1 ;;
  huge) echo "time=8ms"; head -c 3000000 /dev/zero | tr '\0' 'x' ;;
  hugetail) head -c 3000000 /dev/zero | tr '\0' 'x'; echo " time=8ms" ;;
  binary) printf '\377\376\000time=9ms\n' ;;
  block) while [ ! -e '%2' ]; do sleep 0.02; done; echo "time=4ms" ;;
  *) echo "64 bytes from $last: icmp_seq=1 ttl=64 time=12.1 ms" ;;
esac
echo "done $last" >> '%1'
)")
                     .arg(m_log, m_release)
                     .toUtf8());
    script.close();
    // Without the execute bit the PATH search would pass over the script and could find the real
    // ping.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_path = qgetenv("PATH");
    // The old PATH stays behind the new folder because the script itself needs sleep, head and tr.
    qputenv("PATH", QFile::encodeName(m_dir) + ':' + m_path);
  }
  void TearDown() override {
    // Must come before the wait below: a blocked fake loops until the release file exists, so the
    // counts would not meet.
    release();
    // Every fake that was started ends by itself once released.
    EXPECT_TRUE(
        test::waitUntil([&] { return lines(QStringLiteral("start ")) == lines(QStringLiteral("done ")); }));
    qputenv("PATH", m_path);
  }

  int lines(const QString& prefix) const {
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    int n = 0;
    for (const QByteArray& line : file.readAll().split('\n')) n += QString::fromUtf8(line).startsWith(prefix);
    return n;
  }
  QStringList starts() const {
    QFile file(m_log);
    QStringList out;
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.startsWith("start ")) out << QString::fromUtf8(line.mid(6));
    }
    return out;
  }
  void release() {
    QFile file(m_release);
    file.open(QIODevice::WriteOnly);
  }

  static QList<Node> nodes(const QStringList& servers) {
    QList<Node> out;
    for (qsizetype i = 0; i < servers.size(); ++i) {
      Node node;
      node.id = 100 + i;
      node.server = servers[i];
      out << node;
    }
    return out;
  }

  QString m_dir;
  QString m_log;
  QString m_release;
  QByteArray m_path;
  FakeClock m_clock;
};

TEST_F(FakePing, ReadsEachOutputAndReportsEveryNodeOnce) {
  // The exit1 fake prints a time but ends with code 1, which gives 0. Error output is read as
  // well, and stray bytes before the time do no harm. A time ahead of 3,000,000 bytes of filler is
  // found, one behind them is not. The default reply of 12.1 ms rounds up to 13.
  const struct {
    const char* server;
    int latency;
  } rows[] = {
      {"english", 23}, {"chinese", 1}, {"comma", 3},    {"notime", 0},    {"stderr", 17},
      {"exit1", 0},    {"huge", 8},    {"hugetail", 0}, {"binary", 9},    {"   ", 0},
      {"-x", 0},       {"", 0},        {" -w ", 0},     {"10.0.0.1", 13},
  };
  QStringList servers;
  for (const auto& row : rows) servers << QString::fromUtf8(row.server);
  QList<std::pair<std::int64_t, int>> progress;
  NodePingTester tester(m_clock);
  const NodeLatencies result = test::await(tester.test(nodes(servers), [&](std::int64_t id, int ms) {
    progress.append({id, ms});
  }));
  ASSERT_EQ(result.size(), std::size(rows));
  for (qsizetype i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(rows[i].server);
    EXPECT_EQ(result.at(100 + i), rows[i].latency);
    // One exact match per node, together with the total size checked below, rules out repeated,
    // missing and extra reports.
    EXPECT_EQ(
        std::count(progress.begin(), progress.end(), std::pair<std::int64_t, int>(100 + i, rows[i].latency)),
        1);
  }
  EXPECT_EQ(progress.size(), servers.size());
  // Blank hosts and hosts that look like options start no process at all.
  EXPECT_EQ(lines(QStringLiteral("start ")), 10);
  for (const QString& call : starts())
    EXPECT_FALSE(call.contains(QLatin1String("-x")) || call.contains("-w "));
}

TEST_F(FakePing, PingsIpv6LiteralsWithTheFlagAndWithoutBrackets) {
  NodePingTester tester(m_clock);
  test::await(tester.test(nodes({"::1", "[2001:db8::2]", "192.0.2.1", "host.example"})));
  QStringList calls = starts();
  // In this order "2001" comes before "::1", because the digit 2 sorts below the colon.
  calls.sort();  // the four run side by side
  EXPECT_EQ(calls, QStringList({"-6 -c 1 -W 3 2001:db8::2", "-6 -c 1 -W 3 ::1", "-c 1 -W 3 192.0.2.1",
                                "-c 1 -W 3 host.example"}));
}

TEST_F(FakePing, RunsThirtyNodesAsTwentyFourThenSix) {
  NodePingTester tester(m_clock);
  auto run = SharedResult<NodeLatencies>::run(tester.test(nodes(QStringList(30, QStringLiteral("block")))));
  ASSERT_TRUE(test::waitUntil([&] { return lines(QStringLiteral("start ")) == 24; }));
  // Gives a 25th ping the chance to start, so the second count would expose a limit that is too
  // high.
  test::drainEvents();
  EXPECT_EQ(lines(QStringLiteral("start ")), 24);
  EXPECT_FALSE(run.isDone());
  // The file stays in place, so the six later pings find it at once and do not block.
  release();
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(lines(QStringLiteral("start ")), 30);
  EXPECT_EQ(run.get().size(), 30u);
  for (const auto& [id, ms] : run.get()) EXPECT_EQ(ms, 4) << id;
}

TEST_F(FakePing, APingPastItsLimitGivesZeroAndEndsByItself) {
  NodePingTester tester(m_clock);
  // Starts at a value no ping reports, so a 0 at the end proves that the callback ran.
  int reported = -1;
  auto run = SharedResult<NodeLatencies>::run(
      tester.test(nodes({"block"}), [&](std::int64_t, int ms) { reported = ms; }));
  ASSERT_TRUE(test::waitUntil([&] { return lines(QStringLiteral("start ")) == 1; }));
  // The limit is 4000 ms on the fake clock: one millisecond before it the run must still be open.
  m_clock.advance(3999ms);
  test::drainEvents();
  EXPECT_FALSE(run.isDone());
  m_clock.advance(1ms);
  ASSERT_TRUE(test::settle(run));
  EXPECT_EQ(run.get().at(100), 0);
  EXPECT_EQ(reported, 0);
  // Not killed: once released it finishes its own run.
  EXPECT_EQ(lines(QStringLiteral("done ")), 0);
  release();
  EXPECT_TRUE(test::waitUntil([&] { return lines(QStringLiteral("done ")) == 1; }));
}

TEST(RealPing, AnswersForLoopbackWhereTheMachineAllowsIt) {
  if (QStandardPaths::findExecutable(QStringLiteral("ping")).isEmpty())
    ZELK_SKIP_OR_FAIL_IN_CI("no ping program");
  QProcess probe;
  probe.start(QStringLiteral("ping"), pingArguments(QStringLiteral("127.0.0.1")));
  // The same command is tried directly first, so a machine that forbids ICMP skips the test and
  // does not fail it.
  if (!probe.waitForFinished(6000) || probe.exitCode() != 0) GTEST_SKIP() << "ICMP is not allowed here";
  const int latency = test::await(NodePingTester().pingHost(QStringLiteral("127.0.0.1")));
  EXPECT_GE(latency, 1);
  EXPECT_LE(latency, 60000);
}

}  // namespace
}  // namespace zelk
