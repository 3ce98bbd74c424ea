#include "core/base/system_program.h"

#include <exception>

#ifdef Q_OS_WIN
#include "core/base/win32/system_program.h"
#endif

namespace zelk {

QString systemProgram(const QString& windowsRelative, const QString& elsewhere) {
#ifdef Q_OS_WIN
  (void)elsewhere;
  try {
    return QString::fromStdWString(win32::systemProgram(windowsRelative.toStdWString()));
  } catch (const std::exception&) {
    return {};
  }
#else
  (void)windowsRelative;
  return elsewhere;
#endif
}

}  // namespace zelk
