#include "features/process_rules/scanner/windows_process_scanner.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentRun>

#include "core/base/program_end.h"
#include "core/base/worker_delivery.h"
#include "features/process_rules/scanner/win32/windows_icon_cache.h"
#include "features/process_rules/scanner/win32/windows_process_scanner.h"

namespace zelk {

namespace {

template <typename T>
struct Outcome {
  T value{};
  std::exception_ptr error;
};

// Runs `work` on a worker and hands its value or its exception back on the
// event loop.
template <typename T, typename Work>
SharedResult<T> onWorker(Work work) {
  SharedResult<T> result;
  QFuture<Outcome<T>> future = QtConcurrent::run([work = std::move(work)]() {
    Outcome<T> outcome;
    try {
      outcome.value = work();
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  });
  deliverOnEventLoop(future, QCoreApplication::instance(), [result](const Outcome<T>& outcome) mutable {
    if (outcome.error) {
      result.fail(outcome.error);
    } else {
      result.complete(outcome.value);
    }
  });
  return result;
}

// Icons for a list; a failing extraction leaves every entry without one.
std::map<std::string, std::string> iconsOrNone(const std::vector<std::string>& paths,
                                               std::chrono::milliseconds limit) {
  if (paths.empty()) return {};
  try {
    return win32::iconsForExecutables(paths, limit);
  } catch (const std::exception&) {
    return {};
  }
}

QString iconFor(const std::map<std::string, std::string>& icons, const std::string& path) {
  if (path.empty()) return {};
  const auto it = icons.find(win32::lowerPath(path));
  return it == icons.end() ? QString() : QString::fromStdString(it->second);
}

std::vector<RunningProcess> runningWithIcons(std::chrono::milliseconds limit) {
  const win32::RunningScan scan = win32::scanRunning(limit);
  std::vector<std::string> paths;
  for (const scan::ProcessEntry& entry : scan.processes) paths.push_back(entry.executablePath);
  const std::map<std::string, std::string> icons = iconsOrNone(paths, limit);
  std::vector<RunningProcess> processes;
  processes.reserve(scan.processes.size());
  for (const scan::ProcessEntry& entry : scan.processes) {
    RunningProcess process;
    process.name = QString::fromStdString(entry.name);
    process.processId = entry.processId;
    process.executablePath = QString::fromStdString(entry.executablePath);
    process.iconPath = iconFor(icons, entry.executablePath);
    processes.push_back(std::move(process));
  }
  std::stable_sort(processes.begin(), processes.end(), [](const RunningProcess& a, const RunningProcess& b) {
    return a.name.toLower() < b.name.toLower();
  });
  return processes;
}

std::vector<InstalledApp> installedWithIcons(std::chrono::milliseconds limit) {
  const std::vector<scan::AppEntry> entries = win32::scanInstalled(limit);
  std::vector<std::string> paths;
  for (const scan::AppEntry& entry : entries) paths.push_back(entry.execPath);
  const std::map<std::string, std::string> icons = iconsOrNone(paths, limit);
  std::vector<InstalledApp> apps;
  apps.reserve(entries.size());
  for (const scan::AppEntry& entry : entries) {
    InstalledApp app;
    app.name = QString::fromStdString(entry.name);
    app.execPath = QString::fromStdString(entry.execPath);
    app.processName = QString::fromStdString(entry.processName);
    const QString icon = iconFor(icons, entry.execPath);
    if (!icon.isEmpty()) app.iconPath = icon;
    app.publisher = QString::fromStdString(entry.publisher);
    apps.push_back(std::move(app));
  }
  // Plain, case-sensitive order by UTF-16 code units.
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
  });
  return apps;
}

}  // namespace

WindowsProcessScanner::WindowsProcessScanner(std::chrono::milliseconds programLimit)
    : m_programLimit(programLimit) {
  ProgramEnd::atEnd(QCoreApplication::instance(), [] { win32::endChildPrograms(); });
}

SharedResult<std::vector<RunningProcess>> WindowsProcessScanner::scanRunning() {
  return onWorker<std::vector<RunningProcess>>([limit = m_programLimit] { return runningWithIcons(limit); });
}

SharedResult<std::vector<InstalledApp>> WindowsProcessScanner::scanInstalled() {
  return onWorker<std::vector<InstalledApp>>([limit = m_programLimit] { return installedWithIcons(limit); });
}

SharedResult<IconMap> WindowsProcessScanner::iconsForExecutables(QStringList paths) {
  std::vector<std::string> given;
  given.reserve(static_cast<std::size_t>(paths.size()));
  for (const QString& path : paths) given.push_back(path.toStdString());
  return onWorker<IconMap>([given = std::move(given), limit = m_programLimit] {
    IconMap icons;
    for (const auto& [lower, file] : win32::iconsForExecutables(given, limit))
      icons.insert(QString::fromStdString(lower), QString::fromStdString(file));
    return icons;
  });
}

ProcessScanner& platformProcessScanner() {
  static WindowsProcessScanner scanner;
  return scanner;
}

}  // namespace zelk
