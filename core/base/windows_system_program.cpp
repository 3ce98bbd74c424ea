#include "core/base/system_program.h"

#include <exception>

#include "core/base/win32/console_text.h"
#include "core/base/win32/system_program.h"

namespace zelk {

QString systemProgram(const QString& windowsRelative, const QString& /*elsewhere*/) {
  try {
    return QString::fromStdWString(win32::systemProgram(windowsRelative.toStdWString()));
  } catch (const std::exception&) {
    return {};
  }
}

QString systemProgramText(const QByteArray& bytes) {
  return QString::fromStdWString(win32::fromConsoleCodePage(bytes.toStdString()));
}

}  // namespace zelk
