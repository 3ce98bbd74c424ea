#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "features/update/posix/release_archive.h"

namespace zelk {
namespace {

// The package the build makes is one the self-update admits, and it holds the
// program tree as it runs.
TEST(ReleasePackageTest, CPackArchiveUnpacksIntoARunnableReleaseTree) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  QProcess cpack;
  cpack.setProcessChannelMode(QProcess::MergedChannels);
  cpack.start(QStringLiteral(ZELK_CPACK),
              {QStringLiteral("--config"), QStringLiteral(ZELK_BUILD_DIR "/CPackConfig.cmake"),
               QStringLiteral("-B"), work.filePath(QStringLiteral("out"))});
  ASSERT_TRUE(cpack.waitForFinished(170'000));
  ASSERT_EQ(cpack.exitCode(), 0) << cpack.readAll().toStdString();
  const QStringList archives = QDir(work.filePath(QStringLiteral("out")))
                                   .entryList({QStringLiteral("Zelk-*-linux-*.tar.gz")}, QDir::Files);
  ASSERT_EQ(archives.size(), 1) << archives.join(QLatin1Char(' ')).toStdString();

  const QString tree = work.filePath(QStringLiteral("tree"));
  ASSERT_TRUE(QDir().mkpath(tree));
  EXPECT_EQ(extractReleaseArchive(work.filePath(QStringLiteral("out/") + archives[0]), tree).toStdString(),
            "");
  for (const char* program : {"Zelk", "mihomo", "zelk-share", "zelk-ip-browser"}) {
    const QFileInfo file(tree + QLatin1Char('/') + QString::fromLatin1(program));
    EXPECT_TRUE(file.isFile() && file.isExecutable()) << program;
  }
  EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/data/app.so")).isFile());
  EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/data/app_assets")).isDir());
  // Root's pieces (the guard helper, its polkit action) stay out of a user's tree.
  EXPECT_FALSE(QFileInfo::exists(tree + QStringLiteral("/share")));
  // Nor does the tests' build of the sharing core come along.
  EXPECT_EQ(QDir(tree).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList{"data", "mihomo", "Zelk", "zelk-ip-browser", "zelk-share"}));
}

}  // namespace
}  // namespace zelk
