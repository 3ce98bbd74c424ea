#include "features/update/views/automatic_update_check_view.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/window/main_window.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/update/services/automatic_update_check.h"
#include "features/update/services/update_manager.h"
#include "features/update/services/update_providers.h"

namespace zelk {

AutomaticUpdateCheck::AutomaticUpdateCheck(Environment environment, QWidget* child, QWidget* parent)
    : QWidget(parent), m_env(std::move(environment)) {
  setObjectName(QStringLiteral("automatic-update-check"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);

  const std::shared_ptr<bool> alive = m_alive;
  AutomaticUpdateChecker::Environment checks;
  checks.shown = [alive] { return *alive; };
  checks.autoCheck = m_env.autoCheck;
  checks.autoDownload = m_env.autoDownload;
  checks.windowVisible = m_env.windowVisible;
  checks.showDialog = [this, alive](const UpdateInfo& info) {
    if (!*alive) return SharedResult<>::completed();
    return showUpdateDialog(this, *m_env.manager, info, m_env.dialog);
  };
  m_checker = std::make_shared<AutomaticUpdateChecker>(*m_env.manager, std::move(checks), *m_env.clock);

  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) trigger();
  });
  if (m_env.firstFrame) {
    const SharedResult<> frame = m_env.firstFrame();
    // Deferred: a frame that is already drawn must not start a check before
    // this view sits in its window.
    frame.onDone([this, alive] {
      if (*alive) QTimer::singleShot(0, this, [this] { trigger(); });
    });
  }
}

AutomaticUpdateCheck::~AutomaticUpdateCheck() { *m_alive = false; }

AutomaticUpdateCheck* AutomaticUpdateCheck::create(ServiceContainer& services, QWidget* child,
                                                   QWidget* parent) {
  AppStorage& storage = appStorageProvider(services);
  Environment env;
  env.manager = &updateManagerProvider(services);
  env.clock = &Clock::system();
  const auto setting = [](auto read, bool fallback) {
    try {
      return read();
    } catch (...) {
      return fallback;
    }
  };
  env.autoCheck = [&storage, setting] {
    return setting([&storage] { return storage.autoCheckUpdate(); }, true);
  };
  env.autoDownload = [&storage, setting] {
    return setting([&storage] { return storage.autoDownloadUpdate(); }, false);
  };
  env.windowVisible = [] {
    WindowFacility* window = mainWindowEnvironment().window;
    if (window == nullptr) return SharedResult<bool>::completed(true);
    return window->isVisible();
  };
  env.firstFrame = [] {
    WindowFacility* window = mainWindowEnvironment().window;
    if (window == nullptr) return SharedResult<>::completed();
    return window->waitForFrame();
  };
  env.dialog.downloadPage = [&storage] {
    try {
      return storage.get<QString>(QString::fromLatin1(kUpdateDownloadPageKey)).value_or(QString());
    } catch (...) {
      return QString();
    }
  };
  env.dialog.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return new AutomaticUpdateCheck(std::move(env), child, parent);
}

void AutomaticUpdateCheck::trigger() {
  const std::shared_ptr<AutomaticUpdateChecker> keep = m_checker;
  const SharedResult<> checking = keep->check();
  checking.onDone([keep] {});
}

bool AutomaticUpdateCheck::event(QEvent* event) {
  // The window's focus reaches every widget in it as its activation.
  if (event->type() == QEvent::WindowActivate) trigger();
  return QWidget::event(event);
}

}  // namespace zelk
