// The Qt-side Windows adapters' cases under Wine: the program runs from the
// program tree's tests folder with the package's DLLs on its path; Qt's
// plug-ins (the windows platform) come from the package too.
#include <windows.h>

#include <QDir>

#include <gtest/gtest.h>

#include "core/base/program_end.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk::test {

QString testProgramFolder() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  QString path = QDir::fromNativeSeparators(QString::fromWCharArray(self, static_cast<int>(length)));
  return path.left(path.lastIndexOf(QLatin1Char('/')));
}

void QtCase::endApplication() {
  ProgramEnd::runActions();
  m_application.reset();
}

}  // namespace zelk::test

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_PLUGIN_PATH")) {
    const QString package = zelk::test::testProgramFolder() + QStringLiteral("/../bin");
    qputenv("QT_PLUGIN_PATH", QDir::toNativeSeparators(QDir::cleanPath(package)).toLocal8Bit());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
