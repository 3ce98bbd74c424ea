#include "features/settings/views/startup_tab.h"

#include <stdexcept>

#include <QVBoxLayout>

#include "core/storage/app_storage.h"
#include "features/settings/services/startup_registration_service.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {

namespace {

// The text of a state error as the switch's notice shows it.
class StartupStateError : public std::runtime_error {
 public:
  explicit StartupStateError(const char* message)
      : std::runtime_error(std::string("Bad state: ") + message) {}
};

}  // namespace

StartupTab::StartupTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-startup-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  AppStorage* storage = m_context.storage;
  const auto notice = [this](const QString& text) { showSettingsNotice(this, text); };

  m_launch =
      new SettingSwitch(settingOr([storage] { return storage->launchAtStartup(); }, false), {}, notice);
  m_launch->setObjectName(QStringLiteral("settings-launch-at-startup"));
  m_launchRow = new SettingRow(QString(), QString(), m_launch);
  m_launchRow->setObjectName(QStringLiteral("settings-launch-at-startup-row"));
  m_launchSection = new SettingSection(QString(), {m_launchRow}, this);
  column->addWidget(m_launchSection);

  m_autoConnect = new SettingSwitch(
      settingOr([storage] { return storage->autoConnectOnStart(); }, false),
      [storage](bool value) { return storage->setAutoConnectOnStart(value); }, notice);
  m_autoConnect->setObjectName(QStringLiteral("settings-auto-connect"));
  m_autoConnectRow = new SettingRow(QString(), QString(), m_autoConnect);
  m_startMinimized = new SettingSwitch(
      settingOr([storage] { return storage->startMinimized(); }, false),
      [storage](bool value) { return storage->setStartMinimized(value); }, notice);
  m_startMinimized->setObjectName(QStringLiteral("settings-start-minimized"));
  m_startMinimizedRow = new SettingRow(QString(), QString(), m_startMinimized);
  m_behaviour = new SettingSection(QString(), {m_autoConnectRow, m_startMinimizedRow}, this);
  column->addWidget(m_behaviour);
  rebuild();
  readRegistration();
}

void StartupTab::rebuild() {
  const auto tr = settingsTranslator(this);
  AppStorage* storage = m_context.storage;
  m_launchSection->setTitle(tr("Launch at startup", "开机启动"));
  m_launchRow->setTitle(tr("Launch Zelk at startup", "开机自启动 Zelk"));
  m_launch->setAccessibleName(m_launchRow->title());
  m_behaviour->setTitle(tr("Startup behavior", "启动后行为"));
  m_autoConnectRow->setTitle(tr("Connect automatically", "启动后自动连接"));
  m_autoConnectRow->setSubtitle(tr("Load the last used node and start Mihomo when Zelk is ready.",
                                   "应用就绪后自动加载上次使用的节点并启动 mihomo"));
  m_autoConnect->setAccessibleName(m_autoConnectRow->title());
  m_startMinimizedRow->setTitle(tr("Start in tray", "启动到托盘"));
  m_startMinimizedRow->setSubtitle(tr("Show only the system tray icon without opening the main window.",
                                      "应用启动后只在系统托盘显示，不弹出主窗口"));
  m_startMinimized->setAccessibleName(m_startMinimizedRow->title());
  m_autoConnect->rebuild(settingOr([storage] { return storage->autoConnectOnStart(); }, false));
  m_startMinimized->rebuild(settingOr([storage] { return storage->startMinimized(); }, false));
  refreshLaunch();
}

void StartupTab::refreshLaunch() {
  const auto tr = settingsTranslator(this);
  AppStorage* storage = m_context.storage;
  if (m_readFailed) {
    m_launchRow->setSubtitle(
        tr("Could not read the system startup entry. Click to retry.", "读取系统启动项失败，点击此处重试"));
    m_launchRow->setOnTap([this] { readRegistration(); });
  } else {
    m_launchRow->setSubtitle(tr("Start Zelk automatically after signing in", "登录系统后自动启动 Zelk"));
    m_launchRow->setOnTap({});
  }
  const bool shown =
      m_registration.value_or(settingOr([storage] { return storage->launchAtStartup(); }, false));
  SettingSwitch::ChangeAction change;
  if (m_registration.has_value()) {
    const QPointer<StartupTab> self(this);
    const SettingsPageContext context = m_context;
    change = [self, context](bool wished) { return SharedResult<>::run(setTask(self, context, wished)); };
  }
  // Until the first read succeeds the switch shows the mirror and cannot change.
  m_launch->rebuild(shown, change);
  emit registrationChanged();
}

void StartupTab::readRegistration() { SharedResult<>::run(readTask(QPointer<StartupTab>(this), m_context)); }

QCoro::Task<> StartupTab::readTask(QPointer<StartupTab> self, SettingsPageContext context) {
  try {
    if (context.startup == nullptr) throw std::runtime_error("no startup registration service");
    const SharedResult<bool> reading = context.startup->isEnabled();
    const bool enabled = co_await reading;
    if (!self) co_return;
    const SharedResult<> mirrored = context.storage->setLaunchAtStartup(enabled);
    co_await mirrored;
    if (!self) co_return;
    self->m_registration = enabled;
    self->m_readFailed = false;
    self->refreshLaunch();
  } catch (...) {
    if (!self) co_return;
    self->m_readFailed = true;
    self->refreshLaunch();
  }
}

QCoro::Task<> StartupTab::setTask(QPointer<StartupTab> self, SettingsPageContext context, bool wished) {
  const SharedResult<bool> changing = wished ? context.startup->enable() : context.startup->disable();
  const bool changed = co_await changing;
  if (changed) {
    const SharedResult<bool> reading = context.startup->isEnabled();
    const bool now = co_await reading;
    if (now == wished) {
      const SharedResult<> mirrored = context.storage->setLaunchAtStartup(now);
      co_await mirrored;
      if (self) {
        self->m_registration = now;
        self->refreshLaunch();
      }
      co_return;
    }
  }
  throw StartupStateError("Unable to update the system startup entry");
}

}  // namespace zelk
