/*
 * Exercises box writes against a file system that can be told to fail, and checks that memory,
 * file bytes and a reopened box agree. A write shows in get() at once, its result settles once the
 * append is through, and a failed append takes the value back. Tests therefore set the faults on
 * the shared file system first, then write, then settle the result, and only then compare.
 * Expected file contents are built from frame(), because a write adds frames to the end of the
 * file. A box is closed before the same name is opened again.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using test::awaitResult;
using test::boxFolder;
using test::frame;
using test::openBox;
using test::readBytes;

namespace {

// The file system is declared before the store because members are initialised in that order and
// the store's constructor takes the pointer. Both share it, so a test can change the faults while
// the store is in use.
class BoxWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { test::useBoxFolder(store); }

  std::shared_ptr<test::FaultyFileSystem> files = std::make_shared<test::FaultyFileSystem>();
  BoxStore store{Clock::system(), files};
};

// Gives texts such as fresh=1 or fresh-, so that a list of events can be compared in one go. The
// value is read only when the change is no deletion.
std::string describe(const BoxChange& change) {
  return change.key.text() + (change.deleted ? "-" : "=" + change.value->toJson().dump());
}

}  // namespace

// Covers an append that fails with nothing written and one that fails halfway; the second must
// also get rid of the bytes that did land.
TEST_F(BoxWriteTest, AFailedAppendLeavesFileAndMemoryAsTheyWere) {
  for (bool partial : {true, false}) {
    SCOPED_TRACE(partial ? "half the bytes landed" : "nothing landed");
    const QString name = partial ? QStringLiteral("partial") : QStringLiteral("none");
    auto box = openBox(store, name);
    awaitResult(box->put("k", BoxValue("old")));
    const std::string before = readBytes(box->filePath());
    std::vector<std::string> events;
    auto watch = box->watch([&](const BoxChange& c) { events.push_back(describe(c)); });

    files->failingWrites = 1;
    files->partialWrites = partial;
    auto write = box->putMany({{"k", BoxValue("new")}, {"fresh", BoxValue(1)}});
    // Checked before settling, as the new value is visible while the append is still to come.
    EXPECT_EQ(box->get("k"), BoxValue("new"));
    ASSERT_TRUE(test::settle(write));
    EXPECT_THROW(write.get(), BoxFileError);
    EXPECT_EQ(box->get("k"), BoxValue("old"));
    EXPECT_FALSE(box->get("fresh").has_value());
    EXPECT_EQ(readBytes(box->filePath()), before);
    // Watchers hear of the rollback too. The first two events announce the new values; the last
    // two restore k to its old value and delete fresh, which had none before.
    EXPECT_EQ(events, (std::vector<std::string>{R"(k="new")", "fresh=1", R"(k="old")", "fresh-"}));

    awaitResult(box->put("after", BoxValue(true)));
    // The next frame has to start right where the old contents end. Half a frame left over from
    // the failed append would sit in between and break this exact comparison.
    EXPECT_EQ(readBytes(box->filePath()), before + frame("after", BoxValue(true)));
    awaitResult(box->close());
  }
}

// Loads files made of hand-placed frames, where the last frame of a key decides: a written as big
// and later as 3 must read 3, and a frame without a value deletes the key.
TEST_F(BoxWriteTest, OpeningKeepsEveryLiveValueWhereverTheDeadFramesLie) {
  const BoxValue big(std::string(9000, 'x'));  // a frame across page boundaries
  using Expected = std::vector<std::pair<const char*, std::optional<BoxValue>>>;
  struct Row {
    const char* name;
    std::string file;
    // A nullopt here means that the key must be absent after loading.
    Expected values;
  };
  const Row rows[] = {
      {"only live frames",
       frame("a", BoxValue(1)) + frame("b", BoxValue("two")),
       {{"a", BoxValue(1)}, {"b", BoxValue("two")}}},
      {"a key written again",
       frame("a", big) + frame("b", BoxValue(2)) + frame("a", BoxValue(3)),
       {{"a", BoxValue(3)}, {"b", BoxValue(2)}}},
      {"dead frames between live ones",
       frame("a", BoxValue(1)) + frame("b", big) + frame("c", BoxValue(2)) + frame("b", BoxValue(4)) +
           frame("c", std::nullopt),
       {{"a", BoxValue(1)}, {"b", BoxValue(4)}, {"c", std::nullopt}}},
      {"deleted and written again",
       frame("a", big) + frame("a", std::nullopt) + frame("a", BoxValue("back")),
       {{"a", BoxValue("back")}}},
      {"every frame dead", frame("a", BoxValue(1)) + frame("a", std::nullopt), {{"a", std::nullopt}}},
      {"a damaged tail after a rewrite",
       frame("a", big) + frame("a", BoxValue(5)) + "xyz",
       {{"a", BoxValue(5)}}},
  };
  for (const bool mapped : {true, false}) {
    // Each row runs with both ways of reading the whole file, because a value may be fetched
    // differently depending on how the file was loaded.
    files->readWholeAsReal = mapped;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (mapped ? ", mapped" : ", copied"));
      // The file is put in place before the box is opened, so loading meets frames that this store
      // did not write itself.
      test::writeBytes(test::boxPath("loaded.box"), row.file);
      auto box = openBox(store, QStringLiteral("loaded"));
      for (const auto& [key, value] : row.values) EXPECT_EQ(box->get(key), value) << key;
      // A failed write over a loaded value falls back to it; the file then
      // still holds what the box shows.
      files->failingWrites = 1;
      // The first key of the row is overwritten and must come back. In the row where every frame
      // is dead that key is absent, so the fallback there is absence and not a value.
      auto failing = box->put(row.values.front().first, BoxValue("lost"));
      ASSERT_TRUE(test::settle(failing));
      EXPECT_EQ(box->get(row.values.front().first), row.values.front().second);
      // Compaction rewrites the file, so the values are compared again after a reopen, when they
      // can come only from the new file.
      awaitResult(box->compact());
      awaitResult(box->close());
      box = openBox(store, QStringLiteral("loaded"));
      for (const auto& [key, value] : row.values) EXPECT_EQ(box->get(key), value) << key;
      awaitResult(box->close());
    }
  }
}

// Two writes of one key wait together, and each can fail on its own. A failure of the first must
// not disturb the newer value, and a failure of the second must fall back to whatever landed last:
// first if that was written, original if it was not.
TEST_F(BoxWriteTest, QueuedWritesOfOneKeyEndAtTheLastOneThatLanded) {
  struct Row {
    const char* name;
    bool firstFails;
    bool secondIsDelete;
    bool secondFails;
    std::optional<BoxValue> expected;
  };
  const Row rows[] = {
      {"first fails: the second value stays", true, false, false, BoxValue("second")},
      {"second fails: back to the first", false, false, true, BoxValue("first")},
      {"both fail: back to the original", true, false, true, BoxValue("original")},
      {"first fails, deletion lands: the key is gone", true, true, false, std::nullopt},
      {"deletion fails: the first value is back", false, true, true, BoxValue("first")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pointer difference is the row's index, so the rows use q0 to q4 and none sees the file
    // of another.
    const QString name = QStringLiteral("q%1").arg(&row - rows);
    auto box = openBox(store, name);
    awaitResult(box->put("k", BoxValue("original")));

    // Both writes are made in one turn of the event loop, so the second is
    // still queued when the first one's append fails.
    files->writePlan = {row.firstFails, row.secondFails};
    auto first = box->put("k", BoxValue("first"));
    auto second = row.secondIsDelete ? box->deleteKey("k") : box->put("k", BoxValue("second"));
    ASSERT_TRUE(test::settle(first));
    ASSERT_TRUE(test::settle(second));
    // Each result reports its own append, so a later success does not hide an earlier failure.
    EXPECT_EQ(first.isFailed(), row.firstFails);
    EXPECT_EQ(second.isFailed(), row.secondFails);
    EXPECT_EQ(box->get("k"), row.expected);

    awaitResult(box->close());
    // The reopened box knows only the file, which proves that the value in memory was also the one
    // on disk.
    EXPECT_EQ(openBox(store, name)->get("k"), row.expected);
  }
}

TEST_F(BoxWriteTest, AValueTheFormatCannotHoldFailsBeforeMemoryChanges) {
  auto box = openBox(store, QStringLiteral("format"));
  // The 300-character key cannot be stored. The valid entry before it must not slip through, as
  // the batch is taken whole or not at all.
  auto write = box->putMany({{"ok", BoxValue(1)}, {std::string(300, 'x'), BoxValue(2)}});
  // The result is done without settling, since the refusal comes before anything is queued.
  ASSERT_TRUE(write.isDone());
  EXPECT_THROW(write.get(), BoxFormatError);
  EXPECT_FALSE(box->get("ok").has_value());
}

TEST_F(BoxWriteTest, AnEncodedValueLandsAsItsValueWould) {
  // A list put together from encodings made one by one, as a caller keeps them.
  std::string list;
  // The list head carries the number of elements, so exactly two encoded values have to follow it.
  BoxFrame::beginList(list, 2);
  list +=
      BoxFrame::encodeValue(BoxValue(BoxMap{{BoxValue("id"), BoxValue("a")}, {BoxValue("n"), BoxValue(1)}}));
  list += BoxFrame::encodeValue(BoxValue(QString::fromUtf8("程序 🌐")));
  const BoxValue listValue(
      BoxList{BoxValue(BoxMap{{BoxValue("id"), BoxValue("a")}, {BoxValue("n"), BoxValue(1)}}),
              BoxValue(QString::fromUtf8("程序 🌐"))});
  struct Row {
    const char* name;
    std::string encoded;
    BoxValue value;
  };
  const Row rows[] = {
      {"list of parts", list, listValue},
      {"text", BoxFrame::encodeValue(BoxValue("plain")), BoxValue("plain")},
      {"empty list",
       [] {
         std::string empty;
         BoxFrame::beginList(empty, 0);
         return empty;
       }(),
       BoxValue(BoxList{})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Row names double as box names, with dashes for spaces: "list of parts" becomes
    // list-of-parts.
    const QString name = QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('-'));
    auto box = openBox(store, name);
    awaitResult(box->put("k", BoxValue("old")));
    const std::string before = readBytes(box->filePath());
    auto write = box->putEncoded("k", row.encoded);
    EXPECT_EQ(box->get("k"), row.value);  // memory changes at once, as with put
    awaitResult(write);
    // The file must grow by the very frame that put() would write for the decoded value, so a
    // reader cannot tell the two apart.
    EXPECT_EQ(readBytes(box->filePath()), before + frame("k", row.value));
    awaitResult(box->close());
    EXPECT_EQ(openBox(store, name)->get("k"), row.value);
  }
}

// Bytes that do not form exactly one valid value are refused with BoxFormatError, while a valid
// value whose append fails gives BoxFileError. Either way the box stays as it was.
TEST_F(BoxWriteTest, AnEncodedValueThatFailsChangesNothing) {
  std::string twoValues = BoxFrame::encodeValue(BoxValue(1)) + BoxFrame::encodeValue(BoxValue(2));
  std::string listOfThreeWithTwo;
  // Announces three elements, though only two are added below.
  BoxFrame::beginList(listOfThreeWithTwo, 3);
  listOfThreeWithTwo += BoxFrame::encodeValue(BoxValue(1)) + BoxFrame::encodeValue(BoxValue(2));
  std::string badText = BoxFrame::encodeValue(BoxValue("ab"));
  // 0xff never occurs in UTF-8. The length stays the same, so only a check of the text itself can
  // refuse this value.
  badText.back() = '\xff';
  struct Row {
    const char* name;
    std::string encoded;
    bool appendFails;
  };
  const Row rows[] = {
      {"nothing", "", false},
      {"two values", twoValues, false},
      {"a list short of its count", listOfThreeWithTwo, false},
      {"text that is no UTF-8", badText, false},
      {"an unknown tag", std::string(1, '\x7f'), false},
      {"the append fails", BoxFrame::encodeValue(BoxValue("new")), true},
  };
  // One box serves all rows, which works because each row has to leave it unchanged for the next.
  auto box = openBox(store, QStringLiteral("refused"));
  awaitResult(box->put("k", BoxValue("old")));
  const std::string before = readBytes(box->filePath());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the last row gets a write fault; the others must be refused for their bytes alone.
    files->failingWrites = row.appendFails ? 1 : 0;
    auto write = box->putEncoded("k", row.encoded);
    ASSERT_TRUE(test::settle(write));
    if (row.appendFails) {
      EXPECT_THROW(write.get(), BoxFileError);
    } else {
      EXPECT_THROW(write.get(), BoxFormatError);
    }
    EXPECT_EQ(box->get("k"), BoxValue("old"));
    EXPECT_EQ(readBytes(box->filePath()), before);
  }
}
