#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "core/base/fake_clock.h"
#include "core/base/iso_time.h"
#include "core/diagnostics/connection_log.h"
#include "tests/support/task_runner.h"

using namespace zelk;

namespace {

constexpr qint64 kMax = ConnectionLog::kMaxFileSize;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// A log in a private folder, on a fake clock set to a time with microseconds.
class ConnectionLogTest : public ::testing::Test {
 protected:
  ConnectionLogTest() : clock(*parseIsoTime(QStringLiteral("2026-12-13T19:18:05.123456Z"))) {
    EXPECT_TRUE(root.isValid());
    folder = root.filePath(QStringLiteral("app/logs"));
  }

  std::unique_ptr<ConnectionLog> makeLog() {
    return std::make_unique<ConnectionLog>([this] { return folder; }, clock);
  }
  QString file(const char* suffix = "") const {
    return folder + QStringLiteral("/connection.log") + QLatin1String(suffix);
  }
  void prepareFolder() { ASSERT_TRUE(QDir().mkpath(folder)); }
  static void settle(const SharedResult<>& result) { ASSERT_TRUE(test::settle(result)); }

  QTemporaryDir root;
  QString folder;
  FakeClock clock;
};

TEST_F(ConnectionLogTest, LineHasTimeLevelCategoryAndMessageInMemoryAndFile) {
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("startup"), QStringLiteral("local storage started"));
  log->record(LogLevel::Warning, QStringLiteral("proxy"), QStringLiteral("w"));
  log->record(LogLevel::Error, QStringLiteral("mihomo"), QStringLiteral("e"));
  const QStringList expected = {
      "2026-12-13T19:18:05.123456Z [INFO] [startup] local storage started",
      "2026-12-13T19:18:05.123456Z [WARNING] [proxy] w",
      "2026-12-13T19:18:05.123456Z [ERROR] [mihomo] e",
  };
  EXPECT_EQ(log->entries(), expected);
  EXPECT_EQ(log->text(), expected.join('\n'));

  // Recording returned before any disk work happened.
  EXPECT_FALSE(QFileInfo::exists(file()));
  settle(log->flush());
  EXPECT_EQ(readAll(file()), (expected.join('\n') + '\n').toUtf8());
  EXPECT_EQ(log->lastError(), std::nullopt);
}

TEST_F(ConnectionLogTest, MessageIsRedactedCappedAndKeptOnOneLine) {
  struct Case {
    const char* name;
    QString message;
    QString stored;
  };
  const QString surrogatePair = QStringLiteral("🙂");
  const Case cases[] = {
      {"cap_at_4000", QString(5000, 'x'), QString(4000, 'x') + QChar(0x2026)},
      {"exactly_4000_kept", QString(4000, 'y'), QString(4000, 'y')},
      {"line_feed_joined", "a\nb", "a | b"},
      {"carriage_returns_removed", "a\r\nb\rc", "a | bc"},
      {"redacted_before_cap", "vless://" + QString(5000, 'z'), "[proxy link redacted]"},
      {"pair_not_split_at_cap", QString(3999, 'p') + surrogatePair + "tail",
       QString(3999, 'p') + QChar(0x2026)},
  };
  auto log = makeLog();
  for (const Case& c : cases) log->record(LogLevel::Info, QStringLiteral("t"), c.message);
  const QStringList entries = log->entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i], "2026-12-13T19:18:05.123456Z [INFO] [t] " + cases[i].stored) << cases[i].name;
  }
  // The file holds the same text, every character intact in UTF-8.
  settle(log->flush());
  EXPECT_EQ(QString::fromUtf8(readAll(file())), entries.join('\n') + '\n');
}

TEST_F(ConnectionLogTest, KeepsTheLastThousandLines) {
  auto log = makeLog();
  for (int i = 1; i <= 1001; ++i) log->record(LogLevel::Info, QStringLiteral("t"), QString::number(i));
  const QStringList entries = log->entries();
  ASSERT_EQ(entries.size(), 1000);
  EXPECT_TRUE(entries.first().endsWith("] 2"));
  EXPECT_TRUE(entries.last().endsWith("] 1001"));
  settle(log->flush());
  EXPECT_EQ(readAll(file()).count('\n'), 1001);  // the file keeps every line
}

TEST_F(ConnectionLogTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  prepareFolder();
  writeFile(file(), QByteArray(524'199, 'c') + '\n');  // 524,200 bytes
  writeFile(file(".1"), "previous\n");
  writeFile(file(".2"), "oldest\n");
  auto log = makeLog();
  settle(log->initialize());

  const QString prefix = isoUtc(clock.now()) + " [INFO] [t] ";
  const QString message(99 - prefix.size(), 'm');  // 99 bytes plus the line feed
  log->record(LogLevel::Info, QStringLiteral("t"), message);
  settle(log->flush());

  EXPECT_EQ(readAll(file()), (prefix + message + '\n').toUtf8());
  EXPECT_EQ(QFileInfo(file()).size(), 100);
  EXPECT_EQ(QFileInfo(file(".1")).size(), 524'200);
  EXPECT_EQ(readAll(file(".2")), "previous\n");
  EXPECT_EQ(log->lastError(), std::nullopt);
}

TEST_F(ConnectionLogTest, LineThatFitsExactlyDoesNotRotate) {
  prepareFolder();
  writeFile(file(), QByteArray(kMax - 101, 'c') + '\n');
  auto log = makeLog();
  const QString prefix = isoUtc(clock.now()) + " [INFO] [t] ";
  log->record(LogLevel::Info, QStringLiteral("t"), QString(99 - prefix.size(), 'm'));
  settle(log->flush());
  EXPECT_EQ(QFileInfo(file()).size(), kMax);
  EXPECT_FALSE(QFileInfo::exists(file(".1")));
}

TEST_F(ConnectionLogTest, StartupReadsOnlyTheLastHalfMegabyteAndDropsTheCutLine) {
  prepareFolder();
  // 614 lines of 1,000 bytes and one of 400: 600 KiB. The read starts at byte
  // 90,112, inside line 90.
  QByteArray content;
  for (int i = 0; i < 614; ++i)
    content += QByteArray("L") + QByteArray::number(i).rightJustified(5, '0') + QByteArray(993, '.') + '\n';
  content += QByteArray("LAST") + QByteArray(395, '.') + '\n';
  ASSERT_EQ(content.size(), 600 * 1024);
  writeFile(file(), content);

  auto log = makeLog();
  settle(log->initialize());
  const QStringList entries = log->entries();
  ASSERT_EQ(entries.size(), (613 - 91 + 1) + 1);
  EXPECT_TRUE(entries.first().startsWith("L00091"));
  EXPECT_TRUE(entries.last().startsWith("LAST"));
  EXPECT_EQ(entries.first().size(), 999);
}

TEST_F(ConnectionLogTest, OldLinesComeFirstAreRedactedAgainAndDecodedLeniently) {
  prepareFolder();
  writeFile(file(".2"), "two vless://id@host:1#n\n");
  writeFile(file(".1"), "one\r\nalso one\rtoken=abc\n");
  writeFile(file(), "zero \xff\xfe bytes\nhttps://example.com/private/path\n");
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("new"));  // before initialisation
  settle(log->initialize());

  const QStringList expected = {
      "two [proxy link redacted]",
      "one",
      "also one",
      "token=[redacted]",
      QStringLiteral("zero \uFFFD\uFFFD bytes"),
      "https://example.com/[redacted]",
      "2026-12-13T19:18:05.123456Z [INFO] [t] new",
  };
  EXPECT_EQ(log->entries(), expected);
  settle(log->flush());
  EXPECT_TRUE(readAll(file()).endsWith("[t] new\n"));
}

TEST_F(ConnectionLogTest, OldLinesGiveWayToTheThousandLineCap) {
  prepareFolder();
  QByteArray old;
  for (int i = 0; i < 1500; ++i) old += "old " + QByteArray::number(i) + '\n';
  writeFile(file(), old);
  auto log = makeLog();
  for (int i = 0; i < 10; ++i) log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("new"));
  settle(log->initialize());
  const QStringList entries = log->entries();
  ASSERT_EQ(entries.size(), 1000);
  EXPECT_EQ(entries.first(), "old 510");
  EXPECT_EQ(entries[989], "old 1499");
  EXPECT_TRUE(entries.last().endsWith("] new"));
}

TEST_F(ConnectionLogTest, FailedAppendSetsLastErrorUntilTheNextGoodOne) {
  prepareFolder();
  ASSERT_TRUE(QDir().mkdir(file()));  // a folder where the file belongs
  auto log = makeLog();
  settle(log->initialize());
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("lost to disk"));
  settle(log->flush());
  ASSERT_TRUE(log->lastError().has_value());
  EXPECT_TRUE(log->lastError()->contains("connection.log"));
  EXPECT_EQ(log->entries().size(), 1);  // still in memory

  ASSERT_TRUE(QDir(file()).removeRecursively());
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("written"));
  settle(log->flush());
  EXPECT_EQ(log->lastError(), std::nullopt);
  EXPECT_TRUE(readAll(file()).endsWith("[t] written\n"));
  EXPECT_EQ(readAll(file()).count('\n'), 1);
}

TEST_F(ConnectionLogTest, FailedRotationKeepsTheLineInMemoryAndReportsIt) {
  prepareFolder();
  writeFile(file(), QByteArray(kMax - 10, 'c') + '\n');
  ASSERT_TRUE(QDir().mkpath(file(".2") + "/busy"));  // cannot be deleted
  writeFile(file(".1"), "previous\n");
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("does not fit"));
  settle(log->flush());
  ASSERT_TRUE(log->lastError().has_value());
  EXPECT_EQ(QFileInfo(file()).size(), kMax - 9);
  EXPECT_EQ(readAll(file(".1")), "previous\n");
  EXPECT_TRUE(log->entries().last().endsWith("] does not fit"));
}

TEST_F(ConnectionLogTest, BrokenFolderLeavesTheLogWorkingInMemory) {
  struct Case {
    const char* name;
    ConnectionLog::FolderSource source;
  };
  const QString blocker = root.filePath(QStringLiteral("blocker"));
  writeFile(blocker, "a file, not a folder");
  const Case cases[] = {
      {"folder_below_a_file", [blocker] { return blocker + "/logs"; }},
      {"source_throws", []() -> QString { throw std::runtime_error("no support folder"); }},
      {"source_empty", [] { return QString(); }},
  };
  for (const Case& c : cases) {
    ConnectionLog log(c.source, clock);
    EXPECT_NO_THROW(log.record(LogLevel::Error, QStringLiteral("t"), QStringLiteral("still recorded")));
    ASSERT_TRUE(test::settle(log.flush())) << c.name;
    EXPECT_TRUE(log.lastError().has_value()) << c.name;
    EXPECT_NO_THROW(log.record(LogLevel::Error, QStringLiteral("t"), QStringLiteral("again")));
    ASSERT_TRUE(test::settle(log.flush())) << c.name;
    EXPECT_EQ(log.entries().size(), 2) << c.name;
    ASSERT_TRUE(test::settle(log.clear())) << c.name;
    EXPECT_TRUE(log.entries().isEmpty()) << c.name;
  }
  EXPECT_FALSE(QFileInfo::exists(blocker + "/logs"));
}

TEST_F(ConnectionLogTest, ManyRecordsInOneTurnNotifyOnce) {
  auto log = makeLog();
  settle(log->initialize());
  test::drainEvents();
  QSignalSpy spy(log.get(), &ConnectionLog::changed);
  for (int i = 0; i < 50; ++i) log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("x"));
  EXPECT_EQ(spy.count(), 0);  // never from inside record
  settle(log->flush());
  test::drainEvents();
  EXPECT_EQ(spy.count(), 1);
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("next turn"));
  test::drainEvents();
  EXPECT_EQ(spy.count(), 2);
}

TEST_F(ConnectionLogTest, ClearEmptiesMemoryAndDeletesEveryFile) {
  prepareFolder();
  writeFile(file(".1"), "one\n");
  writeFile(file(".2"), "two\n");
  auto log = makeLog();
  settle(log->initialize());
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("before"));
  auto cleared = log->clear();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("after"));
  settle(cleared);
  settle(log->flush());
  // A line recorded after the clear began lands after the deletion.
  ASSERT_EQ(log->entries().size(), 1);
  EXPECT_TRUE(log->entries().first().endsWith("] after"));
  EXPECT_EQ(readAll(file()), (isoUtc(clock.now()) + " [INFO] [t] after\n").toUtf8());
  EXPECT_FALSE(QFileInfo::exists(file(".1")));
  EXPECT_FALSE(QFileInfo::exists(file(".2")));
  EXPECT_EQ(log->lastError(), std::nullopt);
}

TEST_F(ConnectionLogTest, FlushSyncWritesEverythingWithoutTheEventLoop) {
  prepareFolder();
  writeFile(file(), "old\n");
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("first"));
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("second"));
  log->flushSync();
  const QByteArray written = readAll(file());
  EXPECT_TRUE(written.startsWith("old\n"));
  EXPECT_TRUE(written.endsWith("[t] first\n" + isoUtc(clock.now()).toUtf8() + " [INFO] [t] second\n"));
  // The queued work that still runs later writes nothing twice.
  settle(log->flush());
  EXPECT_EQ(readAll(file()), written);
}

TEST_F(ConnectionLogTest, FilesAreForThisUserOnly) {
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("x"));
  settle(log->flush());
  // Owner bits and nothing for group or others.
  const auto bits = [](const QString& path) { return int(QFileInfo(path).permissions()) & 0x7077; };
  EXPECT_EQ(bits(file()), int(QFile::ReadOwner | QFile::WriteOwner));
  for (const QString& dir : {folder, root.filePath("app")}) {
    EXPECT_EQ(bits(dir), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) << dir.toStdString();
  }
}

TEST_F(ConnectionLogTest, RecordFromAnotherThreadArrivesOnTheLogsThread) {
  auto log = makeLog();
  settle(log->initialize());
  QThread* worker = QThread::create(
      [&] { log->record(LogLevel::Warning, QStringLiteral("t"), QStringLiteral("from a worker")); });
  worker->start();
  ASSERT_TRUE(worker->wait(10000));
  delete worker;
  test::drainEvents();
  ASSERT_EQ(log->entries().size(), 1);
  EXPECT_TRUE(log->entries().first().endsWith("[WARNING] [t] from a worker"));
}

TEST_F(ConnectionLogTest, DestroyingTheLogWithWorkQueuedIsSafe) {
  auto log = makeLog();
  log->record(LogLevel::Info, QStringLiteral("t"), QStringLiteral("x"));
  auto cleared = log->clear();
  log.reset();
  test::drainEvents();
  EXPECT_FALSE(QFileInfo::exists(file()));
}

TEST(DefaultLogFolder, IsLogsInTheApplicationSupportFolder) {
  EXPECT_EQ(defaultLogFolder(), qEnvironmentVariable("XDG_DATA_HOME") + "/online.zelk/Zelk/logs");
}

}  // namespace
