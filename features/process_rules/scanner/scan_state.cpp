/*
 * Turns the scanner's asynchronous results into observable state for installed applications,
 * running processes and rule icons. Two coroutines do the combining: one chooses between cached
 * and scanned applications, the other finds a path for each rule and asks for its icon. The state
 * objects start this work, and their completion callbacks store data or an error text. Callbacks
 * check that their object still exists, and work that can be restarted carries a generation number
 * so that a late result cannot replace a newer one. The scanner and cache are held by pointer or
 * reference, so they must outlive the states and tasks that use them.
 */
#include "features/process_rules/scanner/scan_state.h"

#include <QPointer>
#include <QSet>

#include "core/base/error_text.h"
#include "core/storage/process_rules_cache.h"
#include "features/process_rules/state/process_rules_state.h"

namespace zelk {

namespace {

// Gives a path the form of the IconMap keys; a lookup with the path as stored would miss on case
// or outer blanks.
QString lowerPath(const QString& path) { return path.trimmed().toLower(); }

// A fresh but empty cache counts as a miss and leads to a scan. On the scan path a failed scan or
// cache write fails the whole task, while on the cached path both icon and write errors are
// absorbed.
QCoro::Task<std::vector<InstalledApp>> installedTask(ProcessScanner* scanner, ProcessRulesCache* cache) {
  if (cache->isAppsCacheFresh()) {
    std::vector<InstalledApp> cached;
    for (const BoxValue& map : cache->readInstalledApps())
      cached.push_back(InstalledApp::fromJson(map.toJson(BoxValue::JsonForm::Plain)));
    if (!cached.empty()) {
      try {
        QStringList paths;
        for (const InstalledApp& app : cached) paths << app.execPath;
        SharedResult<IconMap> asking = scanner->iconsForExecutables(paths);
        const IconMap icons = co_await asking;
        // Changes go into a copy, so that the old icon paths remain for the comparison and the
        // untouched list remains for the catch block.
        std::vector<InstalledApp> renewed = cached;
        bool changed = false;
        for (std::size_t i = 0; i < renewed.size(); ++i) {
          const auto it = icons.constFind(lowerPath(renewed[i].execPath));
          // An application missing from the answer keeps the icon path it had in the cache.
          if (it != icons.constEnd()) renewed[i].iconPath = *it;
          changed = changed || renewed[i].iconPath != cached[i].iconPath;
        }
        if (changed) {
          std::vector<BoxValue> maps;
          for (const InstalledApp& app : renewed) maps.push_back(BoxValue::fromJson(app.toJson()));
          SharedResult<> writing = cache->writeInstalledApps(std::move(maps));
          co_await writing;
        }
        co_return renewed;
      } catch (...) {
        // Reached also when just the cache write failed; the list then goes out with its old
        // icons.
        co_return cached;
      }
    }
  }
  SharedResult<std::vector<InstalledApp>> scanning = scanner->scanInstalled();
  std::vector<InstalledApp> scanned = co_await scanning;
  std::vector<BoxValue> maps;
  for (const InstalledApp& app : scanned) maps.push_back(BoxValue::fromJson(app.toJson()));
  SharedResult<> writing = cache->writeInstalledApps(std::move(maps));
  co_await writing;
  co_return scanned;
}

// The lists are taken by value so that the coroutine owns them across its suspensions, whatever
// the caller does with its own.
QCoro::Task<QHash<QString, QString>> ruleIconsTask(std::vector<InstalledApp> installedApps,
                                                   std::vector<ProcessRule> rules, ProcessScanner* scanner) {
  QHash<QString, QString> names;
  // When two applications share a process name, the later one in the list wins.
  for (const InstalledApp& app : installedApps) names.insert(app.processName.toLower(), app.execPath);
  // The process scan is made just when some name rule has no path of its own and no installed
  // application supplies one.
  const bool needsRunning = std::any_of(rules.begin(), rules.end(), [&](const ProcessRule& r) {
    return r.executablePath.value_or(QString()).isEmpty() && r.matchType == RuleMatchType::processName &&
           !names.contains(r.matchValue.toLower());
  });
  if (needsRunning) {
    try {
      SharedResult<std::vector<RunningProcess>> scanning = scanner->scanRunning();
      const std::vector<RunningProcess> running = co_await scanning;
      for (const RunningProcess& p : running) {
        // Installed applications take precedence, and among running processes of one name the
        // first with a known path is used.
        if (!p.executablePath.isEmpty() && !names.contains(p.name.toLower()))
          names.insert(p.name.toLower(), p.executablePath);
      }
    } catch (...) {
      // process-name rules then fall back to their stored icon
    }
  }
  QHash<QString, QString> pathOf;
  QStringList paths;
  for (const ProcessRule& rule : rules) {
    // The rule's own path comes first, then the match value of a path rule, then a lookup by file
    // name.
    QString path = rule.executablePath.value_or(QString()).trimmed();
    if (path.isEmpty() && rule.matchType == RuleMatchType::processPath) path = rule.matchValue.trimmed();
    if (path.isEmpty()) {
      // For "C:\Apps\Foo.exe" the last separator is at 7, so the key is "foo.exe". Without a
      // separator both searches give -1 and the whole value is used.
      const qsizetype cut = std::max(rule.matchValue.lastIndexOf(QLatin1Char('\\')),
                                     rule.matchValue.lastIndexOf(QLatin1Char('/')));
      path = names.value(rule.matchValue.mid(cut + 1).toLower());
    }
    if (path.isEmpty()) continue;
    pathOf.insert(rule.id, path);
    paths << path;
  }
  paths.removeDuplicates();
  SharedResult<IconMap> asking = scanner->iconsForExecutables(paths);
  const IconMap icons = co_await asking;
  QHash<QString, QString> result;
  for (const ProcessRule& rule : rules) {
    const auto found = icons.constFind(pathOf.value(rule.id).toLower());
    // A rule without a path looks up an empty key; the contains test keeps such a lookup from
    // counting as a match.
    if (pathOf.contains(rule.id) && found != icons.constEnd()) {
      // A freshly found icon goes before the stored one, which also serves rules whose path
      // brought no icon.
      result.insert(rule.id, *found);
    } else if (!rule.iconPath.value_or(QString()).isEmpty()) {
      result.insert(rule.id, *rule.iconPath);
    }
  }
  co_return result;
}

// Keeps the first process of each name regardless of case: of "Foo.exe" and then "foo.exe", the
// entry for "Foo.exe" stays with its process id and path.
std::vector<RunningProcess> onePerName(std::vector<RunningProcess> processes) {
  std::vector<RunningProcess> unique;
  QSet<QString> seen;
  for (RunningProcess& p : processes) {
    if (seen.contains(p.name.toLower())) continue;
    // The name must be recorded before the move below empties the entry.
    seen.insert(p.name.toLower());
    unique.push_back(std::move(p));
  }
  std::stable_sort(unique.begin(), unique.end(), [](const RunningProcess& a, const RunningProcess& b) {
    return a.name.toLower() < b.name.toLower();
  });
  return unique;
}

}  // namespace

SharedResult<std::vector<InstalledApp>> loadInstalledApps(ProcessScanner& scanner, ProcessRulesCache& cache) {
  return SharedResult<std::vector<InstalledApp>>::run(installedTask(&scanner, &cache));
}

SharedResult<QHash<QString, QString>> resolveProcessRuleIcons(std::vector<InstalledApp> installedApps,
                                                              std::vector<ProcessRule> rules,
                                                              ProcessScanner& scanner) {
  return SharedResult<QHash<QString, QString>>::run(
      ruleIconsTask(std::move(installedApps), std::move(rules), &scanner));
}

ProcessScanState::ProcessScanState(ProcessScanner& scanner, ProcessRulesCache& cache, QObject* parent)
    : QObject(parent), m_scanner(scanner), m_cache(cache) {}

State<AsyncValue<std::vector<InstalledApp>>>& ProcessScanState::installedApps() {
  if (!m_installedStarted) {
    // Set before the load starts, so that further reads share it. It is not reset, so a failed
    // load stays an error for the life of this object.
    m_installedStarted = true;
    QPointer<ProcessScanState> self(this);
    SharedResult<std::vector<InstalledApp>> loading = loadInstalledApps(m_scanner, m_cache);
    loading.onDone([self, loading] {
      if (self.isNull()) return;
      if (loading.isFailed()) {
        self->m_installed.set(AsyncValue<std::vector<InstalledApp>>::error(errorText(loading.error())));
      } else {
        self->m_installed.set(AsyncValue<std::vector<InstalledApp>>::data(loading.get()));
      }
    });
  }
  return m_installed;
}

State<AsyncValue<std::vector<RunningProcess>>>& ProcessScanState::runningProcesses() {
  if (!m_runningStarted) refreshRunning();
  return m_running;
}

void ProcessScanState::refreshRunning() {
  m_runningStarted = true;
  // If a second refresh starts before the first ends, the first holds 1 while the member is 2, and
  // its result is dropped.
  const std::uint64_t generation = ++m_runningGeneration;
  m_running.set(AsyncValue<std::vector<RunningProcess>>::loading());
  QPointer<ProcessScanState> self(this);
  SharedResult<std::vector<RunningProcess>> scanning = m_scanner.scanRunning();
  scanning.onDone([self, scanning, generation] {
    // The null test has to come first, since the generation is read through the pointer.
    if (self.isNull() || generation != self->m_runningGeneration) return;
    if (scanning.isFailed()) {
      self->m_running.set(AsyncValue<std::vector<RunningProcess>>::error(errorText(scanning.error())));
    } else {
      self->m_running.set(AsyncValue<std::vector<RunningProcess>>::data(onePerName(scanning.get())));
    }
  });
}

ProcessRuleIconsState::ProcessRuleIconsState(ProcessRulesNotifier& rules, ProcessScanState& scan,
                                             QObject* parent)
    : QObject(parent), m_rules(rules), m_scan(scan) {
  connect(&rules.state(), &StateNotifier::changed, this, &ProcessRuleIconsState::recompute);
  // Asking for the list here also starts its loading.
  connect(&scan.installedApps(), &StateNotifier::changed, this, &ProcessRuleIconsState::recompute);
  // The signals report later changes, so the present values need a first pass.
  recompute();
}

void ProcessRuleIconsState::recompute() {
  // Raised before the early returns, so that a resolve still under way cannot refill the map after
  // the rules were emptied.
  const std::uint64_t generation = ++m_generation;
  if (m_rules.value().empty()) {
    m_value.set(AsyncValue<QHash<QString, QString>>::data({}));
    return;
  }
  const auto& installed = m_scan.installedApps().value();
  if (installed.isLoading()) return;  // recomputed when the list arrives
  // A failed list counts as empty: rules can still resolve through their own paths, running
  // processes or stored icons. The previous map stays visible until the new one is ready.
  std::vector<InstalledApp> apps = installed.hasData() ? installed.value() : std::vector<InstalledApp>{};
  QPointer<ProcessRuleIconsState> self(this);
  SharedResult<QHash<QString, QString>> resolving =
      resolveProcessRuleIcons(apps, m_rules.value(), m_scan.scanner());
  resolving.onDone([self, resolving, generation] {
    if (self.isNull() || generation != self->m_generation) return;
    if (resolving.isFailed()) {
      self->m_value.set(AsyncValue<QHash<QString, QString>>::error(errorText(resolving.error())));
    } else {
      self->m_value.set(AsyncValue<QHash<QString, QString>>::data(resolving.get()));
    }
  });
}

}  // namespace zelk
