/*
 * Checks the box lock and the survival of acknowledged writes across real processes, with this
 * same binary started as the helper. Settings go to the child through its environment and lines
 * come back on its standard output; the parent kills it at a chosen line and then opens the same
 * folder itself. The child's writes are replayed from the seed into a plain map, which the
 * reopened box has to match.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/core/storage/box_process_helper.h"

using namespace zelk;
using test::awaitResult;
using test::openBox;

namespace {

// Starts this test binary as a helper process in `mode` over `folder`.
std::unique_ptr<QProcess> startHelper(const char* mode, const QString& folder, std::uint32_t seed = 0) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(test::kHelperModeVariable), QString::fromLatin1(mode));
  env.insert(QString::fromLatin1(test::kHelperFolderVariable), folder);
  env.insert(QString::fromLatin1(test::kHelperSeedVariable), QString::number(seed));
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // Does not wait for the launch; a helper that fails to start shows up later as missing lines.
  process->start(QCoreApplication::applicationFilePath(), {});
  return process;
}

// Reads lines until `stop` says enough (or the helper ends); returns them.
template <typename Stop>
std::vector<std::string> readLinesUntil(QProcess& process, Stop stop) {
  std::vector<std::string> lines;
  while (true) {
    // Lines already buffered are taken first, since waitForReadyRead waits for new data and would
    // not report them.
    while (process.canReadLine()) {
      lines.push_back(process.readLine().trimmed().toStdString());
      if (stop(lines.back())) return lines;
    }
    // Also ends after ten seconds of silence, so callers must check the last line and not assume
    // that `stop` was met.
    if (!process.waitForReadyRead(10000)) return lines;
  }
}

// Replays operations 0 to ops - 1; with ops at 0 the map is empty.
std::map<std::string, std::string> expectedAfter(std::uint32_t seed, int ops) {
  std::map<std::string, std::string> model;
  for (int i = 0; i < ops; ++i) {
    const auto op = test::writerOp(seed, i);
    if (!op.deleted.empty()) model.erase(op.deleted);
    for (const auto& [k, v] : op.puts) model[k] = v;
  }
  return model;
}

}  // namespace

TEST(BoxProcess, ABoxLockedByAnotherProcessCannotBeOpened) {
  const QString folder = test::boxFolder();
  QDir().mkpath(folder);
  auto holder = startHelper("hold", folder);
  const auto lines = readLinesUntil(*holder, [](const std::string& l) { return l == "ready"; });
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "ready");

  BoxStore store;
  store.setFolder(folder);
  auto opening = store.open(QStringLiteral("held"));
  ASSERT_TRUE(test::settle(opening));
  EXPECT_THROW(opening.get(), BoxLockedError);

  // The lock dies with its process; the lock file left behind is taken again.
  holder->kill();
  // The lock goes away with the process, so its end has to be awaited before the box is opened
  // here.
  holder->waitForFinished();
  EXPECT_TRUE(awaitResult(store.exists(QStringLiteral("held"))));
  EXPECT_NO_THROW(openBox(store, QStringLiteral("held")));
}

TEST(BoxProcess, AWriterKilledAtAnyPointLosesNothingItAcknowledged) {
  // The fixed seed repeats the same kill points on each execution.
  std::mt19937 rng(20261214);
  for (int run = 0; run < 20; ++run) {
    const auto seed = static_cast<std::uint32_t>(run + 1);
    // Ranges from -10 to 249: a draw of 4 gives -6 and kills at "ready", a draw of 10 gives 0 and
    // kills after the first ack.
    const int killAfter =
        static_cast<int>(rng() % 260) - 10;  // acks seen before the kill; below 0: at "ready"
    SCOPED_TRACE("run " + std::to_string(run) + ", kill after ack " + std::to_string(killAfter));
    const QString folder = test::boxFolder() + QStringLiteral("/run%1").arg(run);
    QDir().mkpath(folder);

    auto writer = startHelper("writer", folder, seed);
    auto lines = readLinesUntil(*writer, [&](const std::string& l) {
      // An error line stops the reading too, so that the check below reports it without waiting
      // for the timeout.
      return (killAfter < 0 && l == "ready") || l == "ack " + std::to_string(killAfter) ||
             l.rfind("error", 0) == 0;
    });
    writer->kill();  // SIGKILL
    ASSERT_TRUE(writer->waitForFinished(10000));
    // Whatever it acknowledged before dying.
    while (writer->canReadLine()) lines.push_back(writer->readLine().trimmed().toStdString());
    // With no ack seen, acked + 1 is 0 and the expected map is empty.
    int acked = -1;
    for (const auto& line : lines) {
      ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line;
      if (line.rfind("ack ", 0) == 0) acked = std::stoi(line.substr(4));
    }

    BoxStore store;
    store.setFolder(folder);
    auto box = openBox(store, QStringLiteral("crash"));
    std::map<std::string, std::string> stored;
    // Covers k0 to k23, the whole range writerOp draws its keys from.
    for (int k = 0; k < 24; ++k) {
      std::string key = "k";
      key += std::to_string(k);  // not "k" + ...: GCC 12 at -O3 warns falsely on that
      if (auto value = box->get(key)) stored[key] = value->asText();
    }
    // Every acknowledged write is there; at most the one in flight is there too.
    const bool acknowledgedPrefix = stored == expectedAfter(seed, acked + 1);
    // If the last ack was 17, the first map replays operations 0 to 17 and this one adds 18, which
    // may have landed before its ack was printed. A write of three entries has to be there whole
    // or not at all.
    const bool plusInFlight = stored == expectedAfter(seed, acked + 2);
    EXPECT_TRUE(acknowledgedPrefix || plusInFlight) << "acked up to " << acked;
    awaitResult(box->close());
  }
}
