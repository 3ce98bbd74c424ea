/*
 * Each test drives a box through puts, deletions and compactions, then compares its file and
 * counters with frames the test builds itself. The store runs on a fake clock and a file system
 * whose renames and writes can be made to fail and whose log shows the order of disk steps. A
 * replaced or deleted entry stays in the file as a dead one until a compaction copies the live
 * frames to a .boxc file and renames that over the .box file. Reopening a box after closing it
 * checks that the file alone carries the same state.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/base/fake_clock.h"
#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using namespace std::chrono_literals;
using test::awaitResult;
using test::boxFolder;
using test::frame;
using test::openBox;
using test::readBytes;
using test::writeBytes;

namespace {

std::string key(int i) { return "key" + std::to_string(i); }

class BoxCompactionTest : public ::testing::Test {
 protected:
  void SetUp() override { test::useBoxFolder(store); }
  static QString path(const char* file) { return test::boxPath(file); }

  // Members are built in the order they are declared, so the clock and the file system must stand
  // above the store that takes them. They are also destroyed after it.
  FakeClock clock;
  // Shared, so that a test can go on planning failures and reading the log after the store has
  // been given the same object.
  std::shared_ptr<test::FaultyFileSystem> files = std::make_shared<test::FaultyFileSystem>();
  BoxStore store{clock, files};
};

}  // namespace

// Both limits are strict, and the percentage is taken of the live keys, not of all entries: 61 /
// 407 is 14.99 percent and 61 / 406 is 15.02 percent. Measured against live and dead together,
// both rows would come to about 13 percent and neither would compact.
TEST_F(BoxCompactionTest, RunsOnlyPastSixtyDeadEntriesAndFifteenPercent) {
  struct Row {
    const char* name;
    int liveKeys;
    int overwrites;  // single writes over existing keys, one dead entry each
    int deletions;   // single deletions, one dead entry each
    bool compacts;
  };
  const Row rows[] = {
      {"61 dead of 407 live is below 15 percent", 407, 61, 0, false},
      {"61 dead of 406 live is above 15 percent", 406, 61, 0, true},
      {"60 dead never compacts", 1, 60, 0, false},
      {"60 dead never compacts even with no live keys", 60, 0, 60, false},
      {"61 dead and no live keys compacts", 61, 0, 61, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer difference is the row's index, so the rows use separate boxes t0 to t4 and no
    // dead entries carry over.
    const QString name = QStringLiteral("t%1").arg(&row - rows);
    auto box = openBox(store, name);
    std::vector<std::pair<BoxKey, BoxValue>> initial;
    for (int i = 0; i < row.liveKeys; ++i) initial.emplace_back(key(i), BoxValue(i));
    // New keys leave nothing dead behind, so the count starts at zero for the steps below.
    awaitResult(box->putMany(std::move(initial)));
    // The modulo lets one live key take all 60 overwrites, while 407 keys take one each on the
    // first 61. The first overwrite stores 0 over 0 and still counts as a dead entry. The 61st
    // write is the last, so nothing is added after a compaction it sets off.
    for (int i = 0; i < row.overwrites; ++i) awaitResult(box->put(key(i % row.liveKeys), BoxValue(-i)));
    for (int i = 0; i < row.deletions; ++i) awaitResult(box->deleteKey(key(i)));

    const std::size_t live = box->liveKeyCount();
    EXPECT_EQ(box->deadEntryCount(),
              row.compacts ? 0u : static_cast<std::uint64_t>(row.overwrites + row.deletions));
    // A compacted file holds exactly one frame per live key.
    std::string liveFrames;
    // The values are read back from the box because overwritten keys no longer hold their first
    // value. Deleted keys give nothing and add no frame, so the row without live keys expects an
    // empty file.
    for (int i = 0; i < row.liveKeys; ++i) {
      if (auto value = box->get(key(i))) liveFrames += frame(key(i), value);
    }
    const auto size = readBytes(box->filePath()).size();
    if (row.compacts) {
      // Only sizes are compared: overwritten keys have their live frames behind the untouched
      // ones, not in the order of this loop.
      EXPECT_EQ(size, liveFrames.size());
    } else {
      EXPECT_GT(size, liveFrames.size());
    }
    EXPECT_EQ(live, static_cast<std::size_t>(row.liveKeys - row.deletions));
    awaitResult(box->close());
  }
}

TEST_F(BoxCompactionTest, KeepsLiveFramesByteForByteInTheOrderOfTheirOffsets) {
  // A frame written by an older writer with a boolean byte of 2: a compaction
  // that decoded and re-encoded frames would change it to 1.
  std::string odd = std::string("\x0d\x00\x00\x00\x01\x01o\x03\x02", 9);
  // The checksum covers the nine bytes so far and goes behind them in little-endian order, which
  // makes up the 13 bytes (0x0d) the frame gives as its length.
  const std::uint32_t crc = BoxFrame::crc32(odd);
  for (int i = 0; i < 4; ++i) odd.push_back(static_cast<char>(crc >> (8 * i)));
  // The first frame of "a", the frame of "c" and its deletion are dead from the start. The live
  // ones are "o", the second "a", "b" and the integer key 7, in that order.
  const std::string start = odd + frame("a", BoxValue(1)) + frame("b", BoxValue("x")) +
                            frame("c", BoxValue(2.5)) +
                            frame("a", BoxValue(BoxList{BoxValue(1), BoxValue("y")})) +
                            frame("c", std::nullopt) + frame(BoxKey::integer(7), BoxValue::intList({1, 2}));
  writeBytes(path("copy.box"), start);
  auto box = openBox(store, QStringLiteral("copy"));
  // This moves the live frame of "b" from the middle of the file to its end, behind key 7, so
  // offset order now differs from the order in which keys first appeared.
  awaitResult(box->put("b", BoxValue("newer")));
  // Asked for directly, since a handful of dead entries is far below the automatic limit.
  awaitResult(box->compact());

  const std::string expected = odd + frame("a", BoxValue(BoxList{BoxValue(1), BoxValue("y")})) +
                               frame(BoxKey::integer(7), BoxValue::intList({1, 2})) +
                               frame("b", BoxValue("newer"));
  EXPECT_EQ(readBytes(path("copy.box")), expected);
  EXPECT_FALSE(QFile::exists(path("copy.boxc")));
  EXPECT_EQ(box->deadEntryCount(), 0u);

  // The new offsets are right: appends go after the copied frames, and a
  // second compaction copies from the new file.
  awaitResult(box->put("a", BoxValue(9)));
  awaitResult(box->compact());
  // The rewritten "a" has moved behind "b". A stale offset from before the first compaction would
  // copy the wrong bytes here.
  EXPECT_EQ(readBytes(path("copy.box")), odd + frame(BoxKey::integer(7), BoxValue::intList({1, 2})) +
                                             frame("b", BoxValue("newer")) + frame("a", BoxValue(9)));
  awaitResult(box->close());
  auto reopened = openBox(store, QStringLiteral("copy"));
  // The odd byte 2 reads as true although it is kept unchanged in the file.
  EXPECT_EQ(reopened->get("o"), BoxValue(true));
  EXPECT_EQ(reopened->get("a"), BoxValue(9));
  EXPECT_EQ(reopened->deadEntryCount(), 0u);
}

TEST_F(BoxCompactionTest, TheCopyReachesTheDiskBeforeItReplacesTheBoxFile) {
  auto box = openBox(store, QStringLiteral("durable"));
  awaitResult(box->put("k", BoxValue(1)));
  awaitResult(box->put("k", BoxValue(2)));
  // Drops the log lines of opening and of the two puts, leaving those of the compaction.
  files->log.clear();
  awaitResult(box->compact());
  const auto sync = std::find(files->log.begin(), files->log.end(), QStringLiteral("sync durable.boxc"));
  const auto rename =
      std::find(files->log.begin(), files->log.end(), QStringLiteral("rename durable.boxc durable.box"));
  // A missing entry gives end(), and a found sync would compare as less than that, so the order
  // check means something only once both are known to exist.
  ASSERT_NE(sync, files->log.end());
  ASSERT_NE(rename, files->log.end());
  EXPECT_LT(sync, rename);
}

TEST_F(BoxCompactionTest, AFailedCompactionWaitsThirtySecondsAndTheWriteStillSucceeds) {
  auto box = openBox(store, QStringLiteral("deferred"));
  awaitResult(box->put("k", BoxValue(0)));
  // The first put adds a live key and these 60 each kill one frame, which stops exactly one dead
  // entry short of a compaction.
  for (int i = 1; i <= 60; ++i) awaitResult(box->put("k", BoxValue(i)));
  files->failingRenames = 1;
  files->log.clear();
  EXPECT_NO_THROW(awaitResult(box->put("k", BoxValue(61))));  // 61 dead: compaction runs and fails
  EXPECT_EQ(std::count_if(files->log.begin(), files->log.end(),
                          [](const QString& l) { return l.startsWith("rename"); }),
            1);
  // The wait is counted from the failed attempt, on the fake clock, so the test needs no real
  // delay.
  EXPECT_EQ(box->compactionDeferredUntil(), clock.now() + 30s);
  EXPECT_FALSE(QFile::exists(path("deferred.boxc")));
  EXPECT_EQ(box->deadEntryCount(), 61u);

  clock.advance(29s);
  awaitResult(box->put("k", BoxValue(62)));  // still deferred: no attempt
  EXPECT_EQ(std::count_if(files->log.begin(), files->log.end(),
                          [](const QString& l) { return l.startsWith("rename"); }),
            1);
  EXPECT_EQ(box->deadEntryCount(), 62u);

  // The clock now stands exactly at the deferral time, and that is already late enough: the next
  // write brings the count to 63 and the compaction goes through.
  clock.advance(1s);
  awaitResult(box->put("k", BoxValue(63)));
  EXPECT_EQ(box->deadEntryCount(), 0u);
  // A success clears the deferral, so later compactions are not held back by the old failure.
  EXPECT_FALSE(box->compactionDeferredUntil().has_value());
  EXPECT_EQ(readBytes(box->filePath()), frame("k", BoxValue(63)));

  // The box kept working on its old file through the failure.
  awaitResult(box->close());
  EXPECT_EQ(openBox(store, QStringLiteral("deferred"))->get("k"), BoxValue(63));
}

TEST_F(BoxCompactionTest, FramesAPendingWriteReplacedSurviveCompactionForItsRollBack) {
  auto box = openBox(store, QStringLiteral("pending"));
  awaitResult(box->put("k", BoxValue("old")));
  awaitResult(box->put("other", BoxValue(1)));
  // The compaction waits behind one write; the write of "k" queued after it is
  // still pending when the compaction runs, and then fails.
  auto blocker = box->put("other", BoxValue(2));
  auto compaction = box->compact();
  // The plan lets one write through and fails the next, true standing for a failure. It is the
  // write of "k" that has to throw below.
  files->writePlan = {false, true};
  auto write = box->put("k", BoxValue("new"));
  ASSERT_TRUE(test::settle(write));
  EXPECT_THROW(write.get(), BoxFileError);
  awaitResult(compaction);
  // The roll-back in memory must lead to a frame that exists in the compacted file, so the
  // compaction has to copy "old" even though a newer write of "k" is queued.
  EXPECT_EQ(box->get("k"), BoxValue("old"));
  awaitResult(box->close());
  // Reading the file afresh shows that the frame of "old" itself was kept, not just a value in
  // memory.
  EXPECT_EQ(openBox(store, QStringLiteral("pending"))->get("k"), BoxValue("old"));
}
