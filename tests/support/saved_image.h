#pragma once

// A picture a case takes for people to look at must reach its file: a case
// whose picture is empty or not written fails, rather than leaving an old
// picture or none for someone to trust.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QString>

namespace zelk::test {

// Writes `folder`/`name`.png and returns its path.
inline QString checkedImageFile(const QImage& image, const QString& folder, const QString& name) {
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
  EXPECT_FALSE(image.isNull()) << name.toStdString() << ": nothing drawn";
  EXPECT_TRUE(image.save(path)) << path.toStdString() << " not written";
  return path;
}

}  // namespace zelk::test
