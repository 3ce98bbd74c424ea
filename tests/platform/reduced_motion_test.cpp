#include "platform/reduced_motion.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// A stand-in for gsettings that prints `output` and exits with `code`; it
// also refuses any question but the animation key.
QString fakeGsettings(const QTemporaryDir& dir, const QByteArray& output, int code) {
  const QString path = dir.filePath(QStringLiteral("gsettings"));
  QFile script(path);
  EXPECT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(
      "#!/bin/sh\n"
      "[ \"$*\" = \"get org.gnome.desktop.interface enable-animations\" ] || exit 9\n"
      "printf '%s' '" +
      output + "'\nexit " + QByteArray::number(code) + "\n");
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

TEST(ReducedMotionTest, FollowsGnomesAnimationSetting) {
  struct Case {
    const char* name;
    QByteArray output;
    int exitCode;
    std::optional<bool> reduced;
  };
  const Case cases[] = {
      {"animations off", "false\n", 0, true},
      {"animations on", "true\n", 0, false},
      {"unknown value", "'maybe'\n", 0, std::nullopt},
      {"no settings store", "", 1, std::nullopt},
      {"error exit despite output", "false\n", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString program = fakeGsettings(dir, c.output, c.exitCode);
    EXPECT_EQ(test::await(platformReducedMotion(program)), c.reduced);
  }
  EXPECT_EQ(test::await(platformReducedMotion(QString())), std::nullopt) << "no gsettings installed";
}

TEST(ReducedMotionTest, AnimationsStayOnUntilThePlatformAnswers) {
  QTemporaryDir dir;
  fakeGsettings(dir, "false\n", 0);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", dir.path().toUtf8());
  ReducedMotion motion;
  QSignalSpy changed(&motion, &ReducedMotion::changed);
  motion.readPlatform();
  qputenv("PATH", path);
  EXPECT_FALSE(motion.reduced());
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_TRUE(motion.reduced());
}

}  // namespace
}  // namespace zelk
