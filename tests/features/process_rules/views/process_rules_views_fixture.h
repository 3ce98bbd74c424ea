#pragma once

#include <memory>
#include <stdexcept>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "core/storage/process_rules_cache.h"
#include "features/process_rules/views/process_rules_screen.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/view_test_helpers.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "ui/theme/theme.h"
#include "ui/widgets/notice_host.h"

namespace zelk::test {

// A scanner whose answers the test gives, or holds back.
class FakeScanner final : public ProcessScanner {
 public:
  SharedResult<std::vector<RunningProcess>> running =
      SharedResult<std::vector<RunningProcess>>::completed({});
  SharedResult<std::vector<InstalledApp>> installed = SharedResult<std::vector<InstalledApp>>::completed({});
  int runningScans = 0;
  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    ++runningScans;
    return running;
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override { return installed; }
  SharedResult<IconMap> iconsForExecutables(QStringList) override {
    return SharedResult<IconMap>::completed({});
  }
};

inline ProcessRule processRule(const char* id, const char* name, const char* value,
                               process_rules::RuleAction action = process_rules::RuleAction::proxy,
                               std::optional<QString> target = std::nullopt, bool enabled = true,
                               std::optional<QString> icon = std::nullopt) {
  return ProcessRule(QString::fromUtf8(name), RuleMatchType::processName, QString::fromUtf8(value), action,
                     std::move(target), std::move(icon), std::nullopt, enabled, QString::fromLatin1(id));
}

class ProcessRulesViewsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    useBoxFolder(store);
    settings = openBox(store, QStringLiteral("settings"));
    rulesBox = openBox(store, QStringLiteral("process_rules"));
    storage = std::make_unique<AppStorage>(settings);
    cache = std::make_unique<ProcessRulesCache>(rulesBox);
    state = std::make_unique<ProcessRulesState>(*cache, *storage, [this](QStringList lines) -> QCoro::Task<> {
      pushes.push_back(lines);
      if (pushFailure) std::rethrow_exception(pushFailure);
      co_return;
    });
    scan = std::make_unique<ProcessScanState>(scanner, *cache);
    window.resize(1000, 700);
    layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    NoticeHost::install(&window, clock);
  }

  ProcessRuleTargets targets() {
    return {[this] { return nodeNames; }, &nodesChanged};
  }
  void show() {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    drainEvents();
  }
  QString notice() const { return NoticeHost::of(&window)->currentText(); }
  void addRules(std::vector<ProcessRule> rules) { awaitResult(state->rules().addBatch(std::move(rules))); }
  template <typename T = QAbstractButton>
  T* find(const QString& name) const {
    return findShown<T>(name);
  }
  bool click(const QString& name) { return clickShown(name); }
  static void shoot(QWidget& widget, const QString& name) { shootWidget(widget, name); }
  void setLanguage(const QString& language) { setWindowLanguage(window, language); }
  QString iconFile(const char* name, QColor color) const {
    const QString path =
        sandboxRoot() + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(color);
    image.save(path);
    return path;
  }

  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> settings, rulesBox;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<ProcessRulesCache> cache;
  std::unique_ptr<ProcessRulesState> state;
  FakeScanner scanner;
  std::unique_ptr<ProcessScanState> scan;
  std::vector<QStringList> pushes;
  std::exception_ptr pushFailure;  // how the next pushes fail
  std::vector<QString> nodeNames{QStringLiteral("Tokyo 01"), QStringLiteral("Frankfurt")};
  StateNotifier nodesChanged;
  QWidget window;
  QVBoxLayout* layout = nullptr;
};

}  // namespace zelk::test
