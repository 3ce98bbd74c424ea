#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QDir>

namespace zelk::test {

QString sandboxRoot() { return qEnvironmentVariable("ZELK_TEST_SANDBOX"); }

QString binDir() {
  const QString fromEnv = qEnvironmentVariable("ZELK_BIN_DIR");
  if (!fromEnv.isEmpty()) return fromEnv;
  return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin")).absolutePath();
}

QString sourceDir() { return QStringLiteral(ZELK_SOURCE_DIR); }

}  // namespace zelk::test
