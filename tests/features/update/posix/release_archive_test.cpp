/*
 * Feeds tar archives built in memory to extractReleaseArchive and looks at what lands on disk.
 * Sandbox writes the bytes to a file, unpacks them into a sibling folder and returns the
 * extractor's text, which is empty on success and names the failure otherwise. One test checks the
 * layout and modes of an accepted package, one follows chains of symbolic links, and one goes
 * through archives that must be refused.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "features/update/posix/release_archive.h"
#include "tests/features/update/support/tar_builder.h"

namespace zelk {
namespace {

using test::TarEntry;
using Kind = TarEntry::Kind;

// Random bytes hardly compress, so a package made of them stays large and cutting it in half
// really loses content. They also serve as input that is no archive at all.
QByteArray randomBytes(int n) {
  QByteArray bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(QRandomGenerator::global()->generate());
  return bytes;
}

// Every path below `root`, relative, sorted.
QStringList treeOf(const QString& root) {
  // System makes Qt list broken links and special files too, which a refused archive might leave
  // behind. Links to folders are listed but not entered, so `bin` appears without the contents of
  // `lib`.
  QStringList paths;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths.append(QDir(root).relativeFilePath(it.next()));
  paths.sort();
  return paths;
}

// The archive and the destination lie side by side in one temporary folder. An entry that climbs
// one level out of `dest` therefore lands where treeOf() on that folder finds it.
struct Sandbox {
  QTemporaryDir dir;
  QString archive() const { return dir.filePath(QStringLiteral("p.tar.gz")); }
  QString destination() const { return dir.filePath(QStringLiteral("dest")); }
  // The destination is created first, so the extractor always gets an existing folder. Omitted
  // limits mean the defaults of ReleaseArchiveLimits.
  QString unpack(const QByteArray& data, const ReleaseArchiveLimits& limits = {}) {
    test::writeFileBytes(archive(), data);
    QDir().mkpath(destination());
    return extractReleaseArchive(archive(), destination(), limits);
  }
};

TEST(ReleaseArchiveTest, UnpacksTheTopFolderWithItsLinksAndWithoutSetId) {
  Sandbox box;
  // The modes carry every bit that has to go: set-id and shared write on the program, sticky on
  // the folder, shared write on the library. The last entry spells its path with `./` parts and
  // must still count as being in the same top folder.
  const QString failure = box.unpack(test::makeTar({
      {Kind::dir, "zelk-1.0.500/", {}, 0755},
      {Kind::file, "zelk-1.0.500/Zelk", "#!/bin/sh\n", 06777},
      {Kind::dir, "zelk-1.0.500/lib/", {}, 01777},
      {Kind::file, "zelk-1.0.500/lib/libz.so.1.2", "lib", 0666},
      {Kind::symlink, "zelk-1.0.500/lib/libz.so", "libz.so.1.2"},
      {Kind::symlink, "zelk-1.0.500/bin", "lib/../lib"},
      {Kind::file, "./zelk-1.0.500/./data/app.so", "so"},
  }));
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  // The top folder's own name is dropped: `zelk-1.0.500/Zelk` becomes `Zelk` directly below the
  // destination.
  EXPECT_EQ(treeOf(box.destination()),
            (QStringList{"Zelk", "bin", "data", "data/app.so", "lib", "lib/libz.so", "lib/libz.so.1.2"}));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(box.destination() + "/Zelk").constData(), &st), 0);
  // Worked out for the program: 06777 loses 06000 for the set-id bits and 0022 for write by group
  // and others, which leaves 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "setuid, setgid and others' write dropped";
  ASSERT_EQ(::stat(QFile::encodeName(box.destination() + "/lib").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no sticky bit";
  // Only the forbidden bits are tested, so the exact mode given to folders is left open.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "a folder only its owner writes";
  ASSERT_EQ(::stat(QFile::encodeName(box.destination() + "/lib/libz.so.1.2").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "others' write dropped";
  // Qt reports the target as an absolute path, although the archive stores the bare name
  // `libz.so.1.2`.
  EXPECT_EQ(QFileInfo(box.destination() + "/lib/libz.so").symLinkTarget(),
            box.destination() + "/lib/libz.so.1.2");
}

// Every link is resolved in the unpacked tree, through the links on its way,
// wherever the archive placed them; what leaves the tree fails the archive.
TEST(ReleaseArchiveTest, LinkChainsAreResolvedAgainstTheUnpackedTree) {
  // Cleaning up the text of a target is not enough. Read as text, `a/a/../..` comes back to the
  // top, but with `a` pointing to `.` both steps stay at the top and each `..` climbs, ending
  // outside. Likewise `d/up/d/up/..` looks like `d/up/d`, yet each `d/up` is the top and the last
  // `..` leaves it.
  const struct {
    const char* name;
    QList<TarEntry> links;  // below "top/", which also holds the folder "d/" and the file "d/f"
    bool accepted;
  } cases[] = {
      {"a link to the top lifts a later dot-dot out",
       {{Kind::symlink, "top/a", "."}, {Kind::symlink, "top/b", "a/a/../.."}},
       false},
      {"the same path reaching /etc/passwd",
       {{Kind::symlink, "top/a", "."}, {Kind::symlink, "top/p", "a/a/../../../../../../../etc/passwd"}},
       false},
      {"a link into a folder, then up twice",
       {{Kind::symlink, "top/d/up", ".."}, {Kind::symlink, "top/b", "d/up/d/up/.."}},
       false},
      {"a chain ending above the top",
       {{Kind::symlink, "top/x", "y"}, {Kind::symlink, "top/y", "d/z"}, {Kind::symlink, "top/d/z", "../.."}},
       false},
      {"a chain through an absolute target",
       {{Kind::symlink, "top/x", "d/abs"}, {Kind::symlink, "top/d/abs", "/etc"}},
       false},
      {"a link whose way is made to leave by a later one",
       {{Kind::symlink, "top/l", "x/.."}, {Kind::symlink, "top/x", "."}},
       false},
      {"a loop", {{Kind::symlink, "top/p", "q"}, {Kind::symlink, "top/q", "p"}}, false},
      {"a link to the top and down again",
       {{Kind::symlink, "top/a", "."}, {Kind::symlink, "top/b", "a/a/d/f"}},
       true},
      {"a chain that stays", {{Kind::symlink, "top/x", "y"}, {Kind::symlink, "top/y", "d/f"}}, true},
      {"up from a link into a folder",
       {{Kind::symlink, "top/d/up", ".."}, {Kind::symlink, "top/b", "d/up/d/f"}},
       true},
      {"a missing component taken as written", {{Kind::symlink, "top/m", "missing/../d/f"}}, true},
  };
  for (const auto& c : cases) {
    Sandbox box;
    // The folder and the file come first and the links after them in the row's order, so a row can
    // place a link before the one it depends on.
    QList<TarEntry> entries = {{Kind::dir, "top/"}, {Kind::dir, "top/d/"}, {Kind::file, "top/d/f", "f"}};
    entries.append(c.links);
    const QString failure = box.unpack(test::makeTar(entries));
    EXPECT_EQ(failure.isEmpty(), c.accepted) << c.name << ": " << failure.toStdString();
    if (!c.accepted) {
      // One prefix covers all the refused rows. A loop never leaves the tree, but it has no end to
      // check and is refused with the same text.
      EXPECT_TRUE(failure.startsWith(QStringLiteral("安装包含有指向外部的链接："))) << c.name;
    }
  }
}

// Each hostile archive fails whole and writes nothing outside the destination.
TEST(ReleaseArchiveTest, HostileArchivesAreRefused) {
  struct Case {
    const char* name;
    QByteArray data;
    ReleaseArchiveLimits limits;
  };
  const QByteArray body = randomBytes(64 * 1024);
  // A sound package, used only cut in half. Its 64 KiB of random content make sure the cut falls
  // inside the compressed data.
  const QByteArray good = test::makeTar({{Kind::dir, "top/"}, {Kind::file, "top/Zelk", body, 0755}});
  // A row's limits give the total bytes first and the number of entries second. `{1 << 20, 3}`
  // meets four entries, and `{500, 100}` meets a file of 600 bytes. With `{1000, 100}` the header
  // claims 4000 bytes for a one-byte file, so the claim alone has to fail.
  const Case cases[] = {
      {"dot-dot first", test::makeTar({{Kind::file, "../evil", "x"}}), {}},
      {"dot-dot inside", test::makeTar({{Kind::dir, "top/"}, {Kind::file, "top/../../evil", "x"}}), {}},
      {"absolute", test::makeTar({{Kind::file, "/tmp/zelk-evil", "x"}}), {}},
      {"two tops", test::makeTar({{Kind::file, "top/a", "x"}, {Kind::file, "other/b", "x"}}), {}},
      {"bare file at the top", test::makeTar({{Kind::file, "Zelk", "x"}}), {}},
      {"absolute link", test::makeTar({{Kind::symlink, "top/l", "/etc"}}), {}},
      {"escaping link", test::makeTar({{Kind::symlink, "top/l", "../../evil"}}), {}},
      {"escaping nested link",
       test::makeTar({{Kind::dir, "top/sub/"}, {Kind::symlink, "top/sub/l", "../../x"}}),
       {}},
      {"write through a link",
       test::makeTar(
           {{Kind::dir, "top/sub/"}, {Kind::symlink, "top/l", "sub"}, {Kind::file, "top/l/x", "x"}}),
       {}},
      {"link then file of its name",
       test::makeTar({{Kind::symlink, "top/Zelk", "a"}, {Kind::file, "top/Zelk", "x"}}),
       {}},
      {"hard link", test::makeTar({{Kind::file, "top/a", "x"}, {Kind::hardlink, "top/h", "top/a"}}), {}},
      {"device", test::makeTar({{Kind::charDevice, "top/null"}}), {}},
      {"fifo", test::makeTar({{Kind::fifo, "top/pipe"}}), {}},
      {"too many entries",
       test::makeTar(
           {{Kind::dir, "top/"}, {Kind::file, "top/a"}, {Kind::file, "top/b"}, {Kind::file, "top/c"}}),
       {1 << 20, 3}},
      {"too many bytes", test::makeTar({{Kind::file, "top/a", QByteArray(600, 'a')}}), {500, 100}},
      {"size claimed past the limit", test::makeTar({{Kind::file, "top/a", "x", 0644, 4000}}), {1000, 100}},
      {"truncated", good.left(good.size() / 2), {}},
      {"not gzip", test::makeTar({{Kind::file, "top/Zelk", "x"}}, false), {}},
      {"no archive", randomBytes(2000), {}},
      {"empty", QByteArray(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const QString failure = box.unpack(c.data, c.limits);
    EXPECT_FALSE(failure.isEmpty());
    // The pattern keeps each path that is neither `dest`, nor below it, nor the archive itself.
    // `evil` would be kept and fail the test, while `dest/top` is ignored: a refused archive may
    // leave parts inside the destination.
    EXPECT_EQ(treeOf(box.dir.path()).filter(QRegularExpression("^(?!dest(/|$)|p\\.tar\\.gz$)")),
              QStringList());
  }
  // The absolute entry names a place outside the sandbox, which the listing above cannot see.
  EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/zelk-evil")));
}

}  // namespace
}  // namespace zelk
