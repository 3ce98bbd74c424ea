/*
 * Checks extractReleaseArchive with archives built in memory, from a well-formed package to broken
 * and escaping ones. Each case goes through Sandbox, which writes the archive, unpacks it beside
 * itself and hands back the extractor's text. An empty text means success, so the accepting test
 * wants none and the refusing test wants some. What was written is then judged by listing the
 * temporary folder and reading file modes.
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
#include "tests/features/update/tar_builder.h"

namespace zelk {
namespace {

using test::TarEntry;
using Kind = TarEntry::Kind;

// Content that gzip cannot shrink much, so half of the packed file is certain to lack part of it.
// Each byte is the low eight bits of one generated number.
QByteArray randomBytes(int n) {
  QByteArray bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(QRandomGenerator::global()->generate());
  return bytes;
}

// Every path below `root`, relative, sorted.
QStringList treeOf(const QString& root) {
  QStringList paths;
  // Hidden and System widen the listing to dot files, broken links and special files, so nothing
  // that was unpacked goes unnoticed. Without the flag to follow links, a linked folder counts as
  // one path.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths.append(QDir(root).relativeFilePath(it.next()));
  paths.sort();
  return paths;
}

// Holds one archive and one destination as neighbours in a temporary folder, which makes a file
// written one level above the destination visible to the test.
struct Sandbox {
  QTemporaryDir dir;
  QString archive() const { return dir.filePath(QStringLiteral("p.tar.gz")); }
  QString destination() const { return dir.filePath(QStringLiteral("dest")); }
  // Returns the extractor's text unchanged: empty for success, otherwise the reason. The
  // destination exists before the extractor is called.
  QString unpack(const QByteArray& data, const ReleaseArchiveLimits& limits = {}) {
    test::writeFileBytes(archive(), data);
    QDir().mkpath(destination());
    return extractReleaseArchive(archive(), destination(), limits);
  }
};

TEST(ReleaseArchiveTest, UnpacksTheTopFolderWithItsLinksAndWithoutSetId) {
  Sandbox box;
  // The entries mix what must be kept, such as relative links that stay inside, with what must be
  // dropped: set-id bits on the program and the sticky bit on `lib`.
  // `./zelk-1.0.500/./data/app.so` has to be read as a path in the same top folder.
  const QString failure = box.unpack(test::makeTar({
      {Kind::dir, "zelk-1.0.500/", {}, 0755},
      {Kind::file, "zelk-1.0.500/Zelk", "#!/bin/sh\n", 06755},
      {Kind::dir, "zelk-1.0.500/lib/", {}, 01777},
      {Kind::file, "zelk-1.0.500/lib/libz.so.1.2", "lib"},
      {Kind::symlink, "zelk-1.0.500/lib/libz.so", "libz.so.1.2"},
      {Kind::symlink, "zelk-1.0.500/bin", "lib/../lib"},
      {Kind::file, "./zelk-1.0.500/./data/app.so", "so"},
  }));
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  // Paths start below the archive's top folder, whose versioned name does not appear in the
  // destination. `data` had no entry of its own and is created for its file.
  EXPECT_EQ(treeOf(box.destination()),
            (QStringList{"Zelk", "bin", "data", "data/app.so", "lib", "lib/libz.so", "lib/libz.so.1.2"}));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(box.destination() + "/Zelk").constData(), &st), 0);
  // 06755 without the set-id bits 06000 leaves 0755, so the ordinary permissions survive
  // unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "setuid and setgid dropped";
  ASSERT_EQ(::stat(QFile::encodeName(box.destination() + "/lib").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no sticky bit";
  EXPECT_EQ(QFileInfo(box.destination() + "/lib/libz.so").symLinkTarget(),
            box.destination() + "/lib/libz.so.1.2");
}

// Each hostile archive fails whole and writes nothing outside the destination.
TEST(ReleaseArchiveTest, HostileArchivesAreRefused) {
  struct Case {
    const char* name;
    QByteArray data;
    ReleaseArchiveLimits limits;
  };
  const QByteArray body = randomBytes(64 * 1024);
  // Valid as a whole; the `truncated` row takes only its first half.
  const QByteArray good = test::makeTar({{Kind::dir, "top/"}, {Kind::file, "top/Zelk", body, 0755}});
  // Rows with `{}` run under the default limits. The others set the byte limit, then the entry
  // limit: four entries against 3, 600 bytes against 500, and a header claiming 4000 bytes against
  // 1000 although one byte follows.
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
    // A new folder for each row, so a stray file can only come from the archive just unpacked.
    Sandbox box;
    const QString failure = box.unpack(c.data, c.limits);
    EXPECT_FALSE(failure.isEmpty());
    // Keeps the paths outside `dest` other than the archive and expects none. Remains inside
    // `dest` are allowed, since only writing beyond it is tested here.
    EXPECT_EQ(treeOf(box.dir.path()).filter(QRegularExpression("^(?!dest(/|$)|p\\.tar\\.gz$)")),
              QStringList());
  }
  // Looks for the target of the absolute entry, which would have landed outside the temporary
  // folder.
  EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/zelk-evil")));
}

}  // namespace
}  // namespace zelk
