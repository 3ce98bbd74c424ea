#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "engine/guard_helper_path.h"
#include "engine/posix/root_only_program.h"
#include "tests/support/test_env.h"

namespace zelk::engine {
namespace {

TEST(GuardHelperPath, TheInstalledHelperWinsOnlyWhenItCanRun) {
  const QString root = test::sandboxRoot();
  const QString installed = root + QStringLiteral("/usr/lib/zelk/zelk-guard-helper");
  const QString program = root + QStringLiteral("/opt/zelk");
  const QString beside = program + QStringLiteral("/zelk-guard-helper");
  struct Case {
    const char* name;
    QString installed;
    bool exists;
    bool executable;
    QString expected;
  };
  const Case cases[] = {
      {"installed", installed, true, true, installed},
      {"not installed: the build tree's", installed, false, false, beside},
      {"installed but not runnable", installed, true, false, beside},
      {"a folder of that name", root + QStringLiteral("/usr/lib/zelk"), false, false, beside},
      {"no installed path configured", QString(), false, false, beside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(installed);
    QDir().mkpath(root + QStringLiteral("/usr/lib/zelk"));
    if (c.exists) {
      QFile file(installed);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.close();
      QFile::setPermissions(installed, c.executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
    }
    EXPECT_EQ(guardHelperPath(program, c.installed), c.expected);
  }
  // A relative path never counts: it would depend on the working folder.
  QDir::setCurrent(root);
  EXPECT_EQ(guardHelperPath(program, QStringLiteral("usr/lib/zelk/zelk-guard-helper")), beside);
}

// What pkexec may run as root: root's file, in root's folders, all the way up.
TEST(GuardHelperPath, OnlyAProgramRootAloneCanChangeMayRunAsRoot) {
  const QString sandboxed = test::sandboxRoot() + QStringLiteral("/zelk-guard-helper");
  QFile file(sandboxed);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  QFile::setPermissions(sandboxed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QDir::setCurrent(test::sandboxRoot());
  const struct {
    const char* name;
    QString path;
    unsigned owner;
    bool expected;
  } rows[] = {
      {"a system program", QStringLiteral("/usr/bin/env"), 0, true},
      {"owned by another account", QStringLiteral("/usr/bin/env"), 12345, false},
      {"in a folder others may write (the temporary folder above)", sandboxed, ::getuid(), false},
      {"a folder", QStringLiteral("/usr/bin"), 0, false},
      {"a relative path", QStringLiteral("zelk-guard-helper"), ::getuid(), false},
      {"missing", QStringLiteral("/usr/bin/zelk-no-such-helper"), 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isRootOnlyProgram(row.path, row.owner), row.expected);
  }
  const QString link = test::sandboxRoot() + QStringLiteral("/env-link");
  ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/env"), link));
  EXPECT_FALSE(isRootOnlyProgram(link)) << "a link may be pointed elsewhere before the run";
}

TEST(GuardHelperPath, ThePolkitActionNamesTheInstalledPath) {
  QFile policy(test::binDir() + QStringLiteral("/online.zelk.guard-helper.policy"));
  ASSERT_TRUE(policy.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(policy.readAll());
  static const QRegularExpression execPath(
      QStringLiteral("<annotate key=\"org.freedesktop.policykit.exec.path\">([^<]*)</annotate>"));
  const QRegularExpressionMatch match = execPath.match(text);
  ASSERT_TRUE(match.hasMatch());
  EXPECT_EQ(match.captured(1), installedGuardHelperPath());
  EXPECT_TRUE(installedGuardHelperPath().startsWith(QLatin1Char('/')));
}

}  // namespace
}  // namespace zelk::engine
