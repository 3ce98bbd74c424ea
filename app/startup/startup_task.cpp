#include "app/startup/startup_task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/diagnostics/connection_log.h"

namespace zelk {

namespace {

const QString kStartup = QStringLiteral("startup");

QString typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  QString name = QString::fromUtf8(status == 0 && demangled != nullptr ? demangled : type.name());
  std::free(demangled);
  return name;
}

}  // namespace

QString startupErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what()) + QStringLiteral("\nat ") + typeName(typeid(e));
  } catch (...) {
    return QStringLiteral("unknown error\n");
  }
}

void logStartupStepStarted(const QString& name) {
  ConnectionLog::instance().record(LogLevel::Info, kStartup, name + QStringLiteral(" started"));
}

void logStartupStepCompleted(const QString& name) {
  ConnectionLog::instance().record(LogLevel::Info, kStartup, name + QStringLiteral(" completed"));
}

void logStartupStepFailed(const QString& name, const QString& errorText) {
  ConnectionLog::instance().record(LogLevel::Warning, kStartup,
                                   name + QStringLiteral(" failed: ") + errorText);
}

}  // namespace zelk
