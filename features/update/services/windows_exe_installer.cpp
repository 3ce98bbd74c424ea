#include "features/update/services/windows_exe_installer.h"

#include <QDir>
#include <QFileInfo>

namespace zelk {

WindowsExeInstaller::WindowsExeInstaller(StartInstaller start, ExitProgram exit)
    : m_start(std::move(start)), m_exit(std::move(exit)) {}

SharedResult<> WindowsExeInstaller::install(const QString& file, const UpdateInfo&) {
  return SharedResult<>::run(installTask(file));
}

QCoro::Task<> WindowsExeInstaller::installTask(QString file) {
  const QString path = QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
  const unsigned long error = m_start ? m_start(path) : 1UL;
  if (error != 0) throw UpdateError(QStringLiteral("无法启动安装程序（错误 %1）").arg(error));
  if (m_exit) {
    SharedResult<> ending = m_exit();
    co_await ending;
  }
}

}  // namespace zelk
