#include "platform/launch/windows_launch_at_startup.h"

#include <stdexcept>
#include <system_error>

#include "platform/launch/win32/startup_run_entry.h"

namespace zelk {

namespace {

win32::StartupRunEntry runEntry(const QString& name, const QString& command) {
  return win32::StartupRunEntry(name.toStdWString(), command.toStdWString());
}

// The registry's failure as the facility's own text for the switch's notice.
template <typename F>
auto withWindowsText(F step) {
  try {
    return step();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("Unable to update the system startup entry (") + e.what() + ")");
  }
}

}  // namespace

void WindowsLaunchAtStartup::setup(const QString& appName, const QString& command) {
  m_name = appName;
  m_command = command;
}

bool WindowsLaunchAtStartup::enable() {
  return withWindowsText([this] { return runEntry(m_name, m_command).enable(); });
}

bool WindowsLaunchAtStartup::disable() {
  return withWindowsText([this] { return runEntry(m_name, m_command).disable(); });
}

bool WindowsLaunchAtStartup::query() {
  return withWindowsText([this] { return runEntry(m_name, m_command).query(); });
}

app::LaunchAtStartupEntry WindowsLaunchAtStartup::readEntry() {
  const StartupEntryValues<std::wstring> values = runEntry(m_name, m_command).read();
  app::LaunchAtStartupEntry entry;
  if (values.run) entry.run = QString::fromStdWString(*values.run);
  if (values.approved)
    entry.approved = QByteArray(reinterpret_cast<const char*>(values.approved->data()),
                                static_cast<qsizetype>(values.approved->size()));
  return entry;
}

}  // namespace zelk
