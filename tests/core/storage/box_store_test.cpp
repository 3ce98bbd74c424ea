/*
 * Runs the store against real files in the sandbox and checks what the calls return as well as the
 * bytes, modes and lock files left on disk. Many tests write a file by hand, from good or damaged
 * frames, open it through the store and then look at the folder again. The fixture gives each test
 * a new store aimed at the Documents folder, and tests that rewrite a box's file close the box
 * first, since an open box holds its lock. Failures of an opening or a write are taken from the
 * result, after it has settled.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "core/storage/box_error.h"
#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using test::awaitResult;
using test::boxFolder;
using test::frame;
using test::openBox;
using test::readBytes;
using test::writeBytes;

namespace {

class BoxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { test::useBoxFolder(store); }
  static QString path(const char* file) { return test::boxPath(file); }

  BoxStore store;
};

// The mask drops the file type bits, so folders and files compare with plain modes. A failed stat
// leaves the zeroed struct, and 0 matches none of the modes expected below.
unsigned modeOf(const QString& path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(BoxStoreTest, WritesSurviveReopeningAndNamesAreLowerCased) {
  auto box = openBox(store, QStringLiteral("Settings"));
  EXPECT_EQ(box->filePath(), path("settings.box"));
  // Comparing the shared pointers shows that both spellings lead to one box object, not to two
  // over the same file.
  EXPECT_EQ(store.box(QStringLiteral("SETTINGS")), box);
  auto write = box->putMany({{"a", BoxValue(1)}, {"b", BoxValue("two")}});
  EXPECT_EQ(box->get("a"), BoxValue(1));  // memory sees the write before it lands
  awaitResult(write);
  awaitResult(box->put("a", BoxValue(3.5)));
  awaitResult(box->deleteKey("b"));
  awaitResult(box->flush());
  awaitResult(box->close());
  EXPECT_FALSE(QFile::exists(path("settings.lock")));
  // The store has let go of the closed box, so the opening that follows has to load its contents
  // from the file.
  EXPECT_THROW(store.box(QStringLiteral("settings")), std::logic_error);

  auto again = openBox(store, QStringLiteral("settings"));
  EXPECT_EQ(again->get("a"), BoxValue(3.5));
  EXPECT_FALSE(again->get("b").has_value());
  EXPECT_EQ(again->liveKeyCount(), 1u);
  // The removal itself adds no second dead entry: one for the old "a" and one for "b" make 2.
  EXPECT_EQ(again->deadEntryCount(), 2u);  // "a" replaced once, "b" removed once
}

TEST_F(BoxStoreTest, OpeningRepairsADamagedTail) {
  const std::string one = frame("one", BoxValue(1));
  const std::string two = frame("two", BoxValue("2"));
  std::string badCrc = frame("three", BoxValue(3));
  // The checksum is at the end of a frame, so flipping one bit of the last byte leaves the
  // contents whole but no longer matching.
  badCrc.back() ^= 0x01;
  struct Row {
    const char* name;
    std::string file;
    // Length of the leading part that must survive; the repair cuts off what follows it.
    std::size_t keptBytes;
    std::vector<const char*> presentKeys;
  };
  // A frame starts with its total length, low byte first, counting the length and checksum fields
  // of four bytes each. So 7 is less than an empty frame needs, and 0xff claims 255 bytes where 8
  // are left. Those literals pass their size because they contain zero bytes, at which a plain C
  // string would end.
  const Row rows[] = {
      {"last frame lacks its final byte", one + two.substr(0, two.size() - 1), one.size(), {"one"}},
      {"one stray byte", one + two + "x", one.size() + two.size(), {"one", "two"}},
      {"three stray bytes", one + two + "xyz", one.size() + two.size(), {"one", "two"}},
      {"length below eight", one + std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8), one.size(), {"one"}},
      {"length past the end", one + std::string("\xff\x00\x00\x00\x01\x01k\x00", 8), one.size(), {"one"}},
      {"checksum mismatch drops it and all after", one + badCrc + two, one.size(), {"one"}},
      {"damaged first frame empties the box", badCrc + one, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeBytes(path("repair.box"), row.file);
    auto box = openBox(store, QStringLiteral("repair"));
    // Read while the box is still open and before any write, so the cut must have reached the disk
    // during the opening.
    EXPECT_EQ(readBytes(path("repair.box")), row.file.substr(0, row.keptBytes));
    EXPECT_EQ(box->liveKeyCount(), row.presentKeys.size());
    for (const char* key : row.presentKeys) EXPECT_TRUE(box->get(key).has_value()) << key;
    // The next append starts right after the last good frame.
    awaitResult(box->put("after", BoxValue(true)));
    awaitResult(box->close());
    // The exact comparison would show leftover tail bytes or a gap between the kept part and the
    // new frame.
    EXPECT_EQ(readBytes(path("repair.box")),
              row.file.substr(0, row.keptBytes) + frame("after", BoxValue(true)));
  }
}

namespace {

// A frame with a good checksum around an unknown value tag.
std::string unreadableFrame() {
  std::string body("\x01\x01k\x0d", 4);
  std::string bad;
  // Four body bytes plus four each for length and checksum give 12, which fits in the low byte;
  // the three zeros fill up the length field.
  bad.push_back(static_cast<char>(body.size() + 8));
  bad += std::string(3, '\0') + body;
  // Covers the length and the body, so it has to be computed before its own bytes are appended.
  const std::uint32_t crc = BoxFrame::crc32(bad);
  // Stored low byte first: 0x11223344 would be written as 44 33 22 11.
  for (int i = 0; i < 4; ++i) bad.push_back(static_cast<char>(crc >> (8 * i)));
  return bad;
}

}  // namespace

// Unlike a damaged tail, this frame passes its checksum, so its bytes are as they were written and
// the opening must fail instead of cutting the file. A cut here would also lose the good frame
// "later" behind it.
TEST_F(BoxStoreTest, UnreadableFrameFailsTheOpeningAndLeavesTheFileAlone) {
  const std::string file = frame("good", BoxValue(1)) + unreadableFrame() + frame("later", BoxValue(2));
  writeBytes(path("broken.box"), file);

  auto opening = store.open(QStringLiteral("broken"));
  ASSERT_TRUE(test::settle(opening));
  EXPECT_THROW(opening.get(), BoxFormatError);
  EXPECT_EQ(readBytes(path("broken.box")), file);
  // A failed opening has to clean up after itself: the name is not left open and the lock file is
  // gone.
  EXPECT_FALSE(store.isOpen(QStringLiteral("broken")));
  EXPECT_FALSE(QFile::exists(path("broken.lock")));
}

// The error names the file, which can then be set aside: the next opening
// starts an empty box and the old bytes stay as they were.
TEST_F(BoxStoreTest, UnreadableBoxNamesItsFileAndCanBeSetAside) {
  const std::string file = frame("good", BoxValue(1)) + unreadableFrame();
  writeBytes(path("settings.box"), file);
  auto opening = store.open(QStringLiteral("settings"));
  ASSERT_TRUE(test::settle(opening));
  // Stays empty if the opening succeeds, so the comparison after the catch also fails when nothing
  // was thrown.
  QString named;
  try {
    opening.get();
  } catch (const BoxUnreadableError& e) {
    named = e.path();
    EXPECT_NE(std::string(e.what()).find(path("settings.box").toStdString()), std::string::npos) << e.what();
  }
  ASSERT_EQ(named, path("settings.box"));

  const QString first = store.moveAside(named);
  EXPECT_TRUE(first.startsWith(path("settings.box.corrupt-"))) << first.toStdString();
  EXPECT_FALSE(QFile::exists(named));
  EXPECT_EQ(readBytes(first), file);
  // With the damaged file out of the way, the same store can open the name again after its earlier
  // failure.
  auto box = openBox(store, QStringLiteral("settings"));
  EXPECT_EQ(box->liveKeyCount(), 0u);
  awaitResult(box->close());

  // A second damaged file within the same second keeps the first one.
  writeBytes(named, file);
  const QString second = store.moveAside(named);
  EXPECT_NE(second, first);
  // The first file is read once more because a second move to the same name would have replaced
  // it.
  EXPECT_EQ(readBytes(first), file);
  EXPECT_EQ(readBytes(second), file);
}

TEST_F(BoxStoreTest, CompactionCopyIsUsedOnlyWhenTheBoxFileIsMissing) {
  // Both files use the same key with different values, so the value read back tells which file the
  // box was loaded from.
  const std::string boxFile = frame("from", BoxValue("box"));
  const std::string copyFile = frame("from", BoxValue("copy"));
  struct Row {
    const char* name;
    bool withBox;
    bool withCopy;
    const char* expected;  // value of "from", or null for an empty box
  };
  const Row rows[] = {
      {"copy alone becomes the box file", false, true, "copy"},
      {"both present: the copy is deleted", true, true, "box"},
      {"neither: an empty box is created", false, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the previous row left. The copy needs no such step, as each row checks that it
    // is gone after the opening.
    QFile::remove(path("c.box"));
    if (row.withBox) writeBytes(path("c.box"), boxFile);
    if (row.withCopy) writeBytes(path("c.boxc"), copyFile);
    auto box = openBox(store, QStringLiteral("c"));
    EXPECT_FALSE(QFile::exists(path("c.boxc")));
    EXPECT_TRUE(QFile::exists(path("c.box")));
    if (row.expected) {
      EXPECT_EQ(box->get("from"), BoxValue(row.expected));
    } else {
      EXPECT_EQ(box->liveKeyCount(), 0u);
    }
    awaitResult(box->close());
  }
}

TEST_F(BoxStoreTest, ExistsLooksForAnyFileOfTheBox) {
  // Empty files are enough, since it is their presence that counts; "B" finding b.boxc shows that
  // the lookup lower-cases the name too.
  for (const char* file : {"a.box", "b.boxc", "c.lock"}) writeBytes(path(file), "");
  for (const char* name : {"a", "B", "c"})
    EXPECT_TRUE(awaitResult(store.exists(QString::fromLatin1(name)))) << name;
  EXPECT_FALSE(awaitResult(store.exists(QStringLiteral("d"))));
  EXPECT_FALSE(QFile::exists(path("d.box")));  // no box is opened for the test
}

TEST_F(BoxStoreTest, DeletingAnAbsentKeyWritesNothingAndSaysNothing) {
  auto box = openBox(store, QStringLiteral("quiet"));
  int changes = 0;
  // The returned watch must be kept in a variable: letting go of it cancels it, and the count
  // would stay 0 whatever the box reported.
  auto watch = box->watch([&](const BoxChange&) { ++changes; });
  awaitResult(box->deleteKey("missing"));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(readBytes(box->filePath()), "");
}

TEST_F(BoxStoreTest, WatchSeesChangesOfItsKeyUntilTheBoxCloses) {
  auto box = openBox(store, QStringLiteral("watched"));
  std::vector<std::string> all;
  std::vector<std::string> onlyA;
  bool ended = false;
  auto watchAll = box->watch([&](const BoxChange& c) {
    // Writes each change as a short string, "a=1" for a put and "a-" for a deletion, so that one
    // list checks order, key and value together.
    all.push_back(c.key.text() + (c.deleted ? "-" : "=" + c.value->toJson().dump()));
  });
  // The key limits the watch to changes of "a"; the last argument is called when the box closes.
  auto watchA = box->watch([&](const BoxChange& c) { onlyA.push_back(c.key.text()); }, BoxKey("a"),
                           [&] { ended = true; });
  awaitResult(box->putMany({{"a", BoxValue(1)}, {"b", BoxValue(2)}}));
  awaitResult(box->deleteKey("a"));
  {
    // This watch ends with its block, before the next put, so its callback must not run.
    auto cancelled = box->watch([&](const BoxChange&) { ADD_FAILURE() << "cancelled watch called"; });
  }
  awaitResult(box->put("b", BoxValue(3)));
  // A write of several entries is reported entry by entry, in the order given.
  EXPECT_EQ(all, (std::vector<std::string>{"a=1", "b=2", "a-", "b=3"}));
  EXPECT_EQ(onlyA, (std::vector<std::string>{"a", "a"}));
  awaitResult(box->close());
  EXPECT_TRUE(ended);
}

TEST_F(BoxStoreTest, AClosedBoxRefusesReadsWritesAndWatches) {
  auto box = openBox(store, QStringLiteral("closed"));
  awaitResult(box->put("k", BoxValue(1)));
  auto closing = box->close();
  EXPECT_EQ(box->close(), closing);  // closing twice is the same closing
  awaitResult(closing);
  // Reads and watches throw from the call itself, as they return no result that could carry the
  // error.
  EXPECT_THROW(box->get("k"), BoxClosedError);
  EXPECT_THROW(box->watch([](const BoxChange&) {}), BoxClosedError);
  EXPECT_THROW(awaitResult(box->put("k", BoxValue(2))), BoxClosedError);
  EXPECT_THROW(awaitResult(box->deleteKey("k")), BoxClosedError);
  awaitResult(box->close());
}

TEST_F(BoxStoreTest, ConcurrentOpeningsShareOneBoxAndCloseAllClosesEveryBox) {
  auto first = store.open(QStringLiteral("shared"));
  auto second = store.open(QStringLiteral("SHARED"));
  auto other = store.open(QStringLiteral("other"));
  // The second opening starts before the first is awaited, and both must still yield the same
  // object, whatever the case of the name.
  EXPECT_EQ(awaitResult(first), awaitResult(second));
  awaitResult(other);
  // Left unawaited on purpose, so that closeAll meets a write that may still be pending.
  auto write = awaitResult(first)->put("k", BoxValue(1));
  awaitResult(store.closeAll());
  EXPECT_TRUE(write.isDone());  // the earlier write landed before the file closed
  EXPECT_FALSE(store.isOpen(QStringLiteral("shared")));
  EXPECT_FALSE(store.isOpen(QStringLiteral("other")));
  EXPECT_EQ(readBytes(path("shared.box")), frame("k", BoxValue(1)));
}

TEST_F(BoxStoreTest, ASecondOpeningOfALockedBoxFails) {
  auto box = openBox(store, QStringLiteral("locked"));
  // It takes a second store to meet the lock, because openings of one name within a single store
  // share the box.
  BoxStore second;
  second.setFolder(boxFolder());
  auto opening = second.open(QStringLiteral("locked"));
  ASSERT_TRUE(test::settle(opening));
  EXPECT_THROW(opening.get(), BoxLockedError);
  EXPECT_TRUE(QFile::exists(path("locked.lock")));  // the holder's lock file stays
  awaitResult(box->close());
  // The same store that was refused succeeds once the holder has closed, so its failed attempt
  // blocks nothing.
  EXPECT_NO_THROW(openBox(second, QStringLiteral("locked")));
}

TEST_F(BoxStoreTest, NewFilesAreOwnerOnlyAndOnlyCreatedFoldersGet0700) {
  const QString existing = boxFolder() + QStringLiteral("/shared");
  QDir().mkpath(existing);
  // Sets 0755 explicitly, because the mode mkpath gives depends on the umask of the process.
  QFile::setPermissions(existing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  BoxStore nested;
  // Two levels are missing, so the test sees the mode of the folder created in between as well as
  // that of the last one.
  nested.setFolder(existing + QStringLiteral("/new/deeper"));
  auto box = openBox(nested, QStringLiteral("mode"));
  EXPECT_EQ(modeOf(existing), 0755u);
  EXPECT_EQ(modeOf(existing + QStringLiteral("/new")), 0700u);
  EXPECT_EQ(modeOf(existing + QStringLiteral("/new/deeper")), 0700u);
  EXPECT_EQ(modeOf(existing + QStringLiteral("/new/deeper/mode.box")), 0600u);
  EXPECT_EQ(modeOf(existing + QStringLiteral("/new/deeper/mode.lock")), 0600u);
}

// A box copied in keeps the mode it came with; its opening makes it this
// user's alone, in its place, with its contents.
TEST_F(BoxStoreTest, AnExistingBoxOpenToOthersIsTightenedInPlace) {
  // The modes are 0644, readable by everybody, and 0660, writable by the group; both have to end
  // as 0600.
  for (const QFileDevice::Permissions mode :
       {QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup}) {
    SCOPED_TRACE(static_cast<int>(mode));
    QDir().mkpath(boxFolder());
    writeBytes(path("copied.box"), frame("k", BoxValue(7)));
    QFile::setPermissions(path("copied.box"), mode);
    BoxStore reopened;
    reopened.setFolder(boxFolder());
    auto box = openBox(reopened, QStringLiteral("copied"));
    EXPECT_EQ(modeOf(path("copied.box")), 0600u);
    EXPECT_EQ(box->get("k"), BoxValue(7));
    awaitResult(box->close());
  }
}

TEST_F(BoxStoreTest, OpeningWithoutAFolderIsAnError) {
  // A store of its own, since SetUp has already given the fixture's store a folder.
  BoxStore unset;
  // The call itself returns normally; the error comes out of the result.
  auto opening = unset.open(QStringLiteral("x"));
  ASSERT_TRUE(test::settle(opening));
  EXPECT_THROW(opening.get(), BoxError);
}

// A box file written by an earlier run on Linux, kept as it lay on disk: the
// format binds across runs and systems (the Windows file layer's test walks
// the same bytes). Its binary value holds the bytes a text-mode file would
// change: CR LF, Ctrl-Z and NUL.
TEST_F(BoxStoreTest, ABoxFileWrittenByAnEarlierRunReads) {
  const QString fixture = test::sourceDir() + QStringLiteral("/tests/core/storage/data/written_on_linux.box");
  // Works on a copy, because an opening may change a file's mode or cut its tail. QFile::copy does
  // not overwrite, so the target name has to be free.
  ASSERT_TRUE(QFile::copy(fixture, path("fixture.box")));
  auto box = openBox(store, QStringLiteral("fixture"));
  EXPECT_EQ(box->get("name"), BoxValue(QStringLiteral("Zelk \u2713")));
  EXPECT_EQ(box->get("count"), BoxValue(8));
  // The length is passed because of the NUL inside: 4 + 2 + 3 + 1 + 1 + 4 makes 15 bytes, and
  // without it the value would end after the first 10.
  EXPECT_EQ(box->get(BoxKey::integer(42)), BoxValue(QByteArray("line\r\nend\x1a\0tail", 15)));
  EXPECT_FALSE(box->get("gone").has_value());
  // The live keys are "name", "count" and the integer 42.
  EXPECT_EQ(box->liveKeyCount(), 3u);
  EXPECT_EQ(box->deadEntryCount(), 2u);  // "count" replaced once, "gone" removed once
}
