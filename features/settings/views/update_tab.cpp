#include "features/settings/views/update_tab.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/api/platform_words.h"
#include "core/base/error_text.h"
#include "core/storage/app_storage.h"
#include "features/update/services/update_manager.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/setting_chevron.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {

namespace {

QPushButton* updateTabButton(const QString& text, const char* name, bool main, QWidget* parent) {
  const AppColors& colors = AppTheme::shared().colors;
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAccessibleName(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      main ? QStringLiteral("QPushButton { color: %1; background: %2; border: none; padding: 8px 16px;"
                            " border-radius: 6px; font-weight: 600; }")
                 .arg(cssColor(colors.onColor), cssColor(colors.primary))
           : QStringLiteral(
                 "QPushButton { color: %1; background: transparent; border: none; padding: 8px 14px;"
                 " border-radius: 6px; }"
                 "QPushButton:hover { background: %2; }")
                 .arg(cssColor(colors.primary), cssColor(colors.raisedFill)));
  return button;
}

QFrame* updateTabDialogFrame(const char* name) {
  auto* dialog = new QFrame;
  dialog->setObjectName(QString::fromLatin1(name));
  dialog->setStyleSheet(modalDialogStyleSheet(dialog->objectName()));
  dialog->setMinimumWidth(360);
  dialog->setMaximumWidth(460);
  return dialog;
}

QLabel* updateTabLabel(const QString& text, const AppTextStyle& style, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(AppTheme::shared().font(style));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
  return label;
}

// A message or a question: the title, a selectable text and its buttons.
// Completes with true only when the confirming button was pressed.
SharedResult<bool> showUpdateTabDialog(const QWidget* context, const QString& title, const QString& text,
                                       const QString& cancelLabel, const QString& confirmLabel) {
  const AppTheme& theme = AppTheme::shared();
  QFrame* dialog = updateTabDialogFrame("update-tab-dialog");
  dialog->setAccessibleName(title);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(12);
  QLabel* heading = updateTabLabel(title, theme.text.titleMedium, theme.colors.primaryText, dialog);
  heading->setObjectName(QStringLiteral("update-tab-dialog-title"));
  column->addWidget(heading);
  QLabel* body = updateTabLabel(text, theme.text.bodyLarge, theme.colors.secondaryText, dialog);
  body->setObjectName(QStringLiteral("update-tab-dialog-text"));
  body->setAccessibleName(text);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(body);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* cancel = nullptr;
  if (!cancelLabel.isEmpty()) {
    cancel = updateTabButton(cancelLabel, "update-tab-dialog-cancel", false, dialog);
    buttons->addWidget(cancel);
  }
  QPushButton* confirm =
      updateTabButton(confirmLabel, "update-tab-dialog-confirm", cancel != nullptr, dialog);
  buttons->addWidget(confirm);
  column->addLayout(buttons);
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  confirm->setFocus(Qt::OtherFocusReason);
  SharedResult<bool> answer;
  QObject::connect(confirm, &QPushButton::clicked, host, [host, answer]() mutable {
    answer.complete(true);
    host->close();
  });
  if (cancel != nullptr) QObject::connect(cancel, &QPushButton::clicked, host, [host] { host->close(); });
  // Any other way of closing answers no.
  host->closed().onDone([answer]() mutable { answer.complete(false); });
  return answer;
}

}  // namespace

QString UpdateTab::formatBytes(qint64 size) {
  if (size < 1048576) return QStringLiteral("%1 KB").arg(size / 1024.0, 0, 'f', 1);
  return QStringLiteral("%1 MB").arg(size / 1048576.0, 0, 'f', 1);
}

UpdateTab::UpdateTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-update-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  AppStorage* storage = m_context.storage;
  const auto notice = [this](const QString& text) { showSettingsNotice(this, text); };

  m_autoCheck = new SettingSwitch(
      settingOr([storage] { return storage->autoCheckUpdate(); }, true),
      [storage](bool value) { return storage->setAutoCheckUpdate(value); }, notice);
  m_autoCheck->setObjectName(QStringLiteral("settings-auto-check-update"));
  m_autoCheckRow = new SettingRow(QString(), QString(), m_autoCheck);
  m_autoDownload = new SettingSwitch(
      settingOr([storage] { return storage->autoDownloadUpdate(); }, false),
      [storage](bool value) { return storage->setAutoDownloadUpdate(value); }, notice);
  m_autoDownload->setObjectName(QStringLiteral("settings-auto-download-update"));
  m_autoDownloadRow = new SettingRow(QString(), QString(), m_autoDownload);
  m_automatic = new SettingSection(QString(), {m_autoCheckRow, m_autoDownloadRow}, this);
  column->addWidget(m_automatic);

  auto* geoTrailing = new QWidget;
  auto* geoStack = new QHBoxLayout(geoTrailing);
  geoStack->setContentsMargins(0, 0, 0, 0);
  m_geoChevron = new SettingChevron(QString(), geoTrailing);
  auto* busy = new QProgressBar(geoTrailing);
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(18, 18);
  m_geoBusy = busy;
  geoStack->addWidget(m_geoChevron);
  geoStack->addWidget(m_geoBusy);
  m_geoRow = new SettingRow(QString(), QString(), geoTrailing, [this] { checkGeoDataUpdates(); });
  m_geoRow->setObjectName(QStringLiteral("settings-geo-data-update"));
  m_geo = new SettingSection(QString(), {m_geoRow}, this);
  column->addWidget(m_geo);

  auto* version = new QLabel(QStringLiteral("v") + QString::fromLatin1(kAppVersion));
  version->setObjectName(QStringLiteral("settings-current-version"));
  version->setAccessibleName(version->text());
  version->setFont(AppTheme::monoFont(12));
  version->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
  m_versionRow = new SettingRow(QString(), QString(), version);
  m_checkChevron = new SettingChevron(QString());
  m_checkRow = new SettingRow(QString(), QString(), m_checkChevron, [this] { checkAppUpdate(); });
  m_checkRow->setObjectName(QStringLiteral("settings-check-app-update"));
  m_client = new SettingSection(QString(), {m_versionRow, m_checkRow}, this);
  column->addWidget(m_client);
  rebuild();
}

void UpdateTab::rebuild() {
  const auto tr = settingsTranslator(this);
  AppStorage* storage = m_context.storage;
  m_automatic->setTitle(tr("Automatic updates", "自动更新"));
  m_autoCheckRow->setTitle(tr("Check at startup", "启动时检查更新"));
  m_autoCheckRow->setSubtitle(
      tr("Check for a new version whenever Zelk starts.", "每次启动 Zelk 时检查新版本，找到后弹窗提示"));
  m_autoCheck->setAccessibleName(m_autoCheckRow->title());
  m_autoDownloadRow->setTitle(tr("Download automatically", "自动后台下载"));
  m_autoDownloadRow->setSubtitle(tr("Download a new installer in the background automatically.",
                                    "检测到新版本后无需确认，立即在后台下载安装包"));
  m_autoDownload->setAccessibleName(m_autoDownloadRow->title());
  m_autoCheck->rebuild(settingOr([storage] { return storage->autoCheckUpdate(); }, true));
  m_autoDownload->rebuild(settingOr([storage] { return storage->autoDownloadUpdate(); }, false));
  m_geo->setTitle(tr("GeoIP / GeoSite data", "GeoIP / GeoSite 数据"));
  m_geoRow->setTitle(tr("Update GEOIP / GEOSITE", "更新 GEOIP / GEOSITE"));
  m_geoRow->setSubtitle(
      tr("Compare local data with the latest release. Updates apply on the next connection.",
         "检测本地数据文件并与最新版本比较，更新文件将在下次连接时生效"));
  m_geoRow->setAccessibleName(m_geoRow->title());
  m_geoChevron->setLabel(tr("Check for updates", "检查更新"));
  m_client->setTitle(tr("Zelk client", "Zelk 客户端"));
  m_versionRow->setTitle(tr("Current version", "当前版本"));
  m_versionRow->setSubtitle(tr("Use the button on the right to check manually.", "点击右侧按钮手动检查更新"));
  m_checkRow->setTitle(tr("Check for updates", "检查 App 更新"));
  // Without the maker's service a check can only fail: the row says why and
  // offers none.
  m_checkRow->setSubtitle(updateServiceConfigured()
                              ? tr("Compare versions and show the update dialog when available.",
                                   "比较当前版本，发现新版时显示升级对话框")
                              : tr("No update service is configured, so Zelk cannot check for updates.",
                                   "未配置更新服务，无法检查更新。"));
  m_checkRow->setAccessibleName(m_checkRow->title());
  m_checkChevron->setLabel(tr("Check", "检查"));
  refreshRows();
}

void UpdateTab::refreshRows() {
  m_geoChevron->setVisible(!m_checkingGeoData);
  m_geoBusy->setVisible(m_checkingGeoData);
  m_geoRow->setEnabled(!m_checkingGeoData);
  const bool configured = updateServiceConfigured();
  m_checkRow->setEnabled(!m_checkingApp && configured);
  m_checkChevron->setVisible(configured);
}

bool UpdateTab::updateServiceConfigured() const {
  return !m_context.updateServiceConfigured || m_context.updateServiceConfigured();
}

void UpdateTab::checkAppUpdate() {
  if (m_checkingApp || !updateServiceConfigured()) return;
  m_checkingApp = true;
  refreshRows();
  SharedResult<>::run(appTask(QPointer<UpdateTab>(this), m_context));
}

QCoro::Task<> UpdateTab::appTask(QPointer<UpdateTab> self, SettingsPageContext context) {
  const auto tr = settingsTranslator(self);
  NoticeHost::showNotice(self, tr("Checking...", "正在检查..."));
  try {
    UpdateManager& manager = context.updateManager();
    UpdateInfo info;
    if (manager.hasActiveTask() && manager.activeInfo()) {
      info = *manager.activeInfo();
    } else {
      const SharedResult<UpdateInfo> checking = manager.check();
      info = co_await checking;
    }
    if (!self) co_return;
    if (NoticeHost* host = NoticeHost::of(self)) host->dismissCurrent();
    if (info.hasUpdate) {
      const SharedResult<> shown = context.showUpdateDialog(self, info);
      co_await shown;
    } else {
      NoticeHost::showNotice(self, tr("Zelk is up to date", "已是最新版本"));
    }
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (self) {
      if (NoticeHost* host = NoticeHost::of(self)) host->dismissCurrent();
      NoticeHost::showNotice(self, tr("Check failed", "检查失败") + QStringLiteral(": ") + text);
    }
  }
  if (!self) co_return;
  self->m_checkingApp = false;
  self->refreshRows();
}

void UpdateTab::checkGeoDataUpdates() {
  if (m_checkingGeoData || !m_context.geoData) return;
  m_checkingGeoData = true;
  refreshRows();
  SharedResult<>::run(geoTask(QPointer<UpdateTab>(this), m_context));
}

QCoro::Task<> UpdateTab::geoTask(QPointer<UpdateTab> self, SettingsPageContext context) {
  const auto tr = settingsTranslator(self);
  GeoDataUpdates updates;
  GeoDataUpdateCheck check;
  std::optional<QString> failure;
  try {
    // Reaching the service may fail too; the row must not stay busy then.
    updates = context.geoData();
    const SharedResult<GeoDataUpdateCheck> checking = updates.check();
    check = co_await checking;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!self) co_return;
  self->m_checkingGeoData = false;
  self->refreshRows();
  if (failure) {
    const SharedResult<bool> shown = showUpdateTabDialog(
        self, tr("GEO data check failed", "检查 GEO 数据失败"), *failure, QString(), tr("Close", "关闭"));
    co_await shown;
    co_return;
  }
  if (check.updateAvailable) {
    QStringList names;
    for (const GeoDataFileUpdate& file : check.updates) names.append(file.file);
    const SharedResult<bool> asking =
        showUpdateTabDialog(self, tr("GEO data update available", "发现 GEO 数据更新"),
                            names.join(QLatin1Char('\n')), tr("Cancel", "取消"), tr("Update", "更新"));
    const bool yes = co_await asking;
    if (!yes || !self) co_return;
    auto* dialog = new GeoDataUpdateDialog(updates, check);
    ModalDialogHost* host = ModalDialogHost::open(self, dialog);
    host->setBackdropDismisses(false);
    const QPointer<GeoDataUpdateDialog> watched(dialog);
    host->setDismissGuard([watched] { return !watched || watched->finished(); });
    const SharedResult<> closed = host->closed();
    co_await closed;
    co_return;
  }
  QStringList lines;
  for (const GeoDataFileUpdate& file : check.files)
    lines.append(file.file + QStringLiteral("  ") + formatBytes(file.localSize));
  const SharedResult<bool> shown =
      showUpdateTabDialog(self, tr("GEO data is up to date", "GEO 数据已是最新版本"),
                          lines.join(QLatin1Char('\n')), QString(), tr("Close", "关闭"));
  co_await shown;
}

// ---- the install dialog ----

GeoDataUpdateDialog::GeoDataUpdateDialog(GeoDataUpdates updates, GeoDataUpdateCheck check, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("geo-data-update-dialog"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(modalDialogStyleSheet(objectName()));
  setMinimumWidth(380);
  setMaximumWidth(460);
  const AppTheme& theme = AppTheme::shared();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(12);
  m_title = updateTabLabel(QString(), theme.text.titleMedium, theme.colors.primaryText, this);
  m_title->setObjectName(QStringLiteral("geo-data-title"));
  column->addWidget(m_title);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QStringLiteral("geo-data-progress"));
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(6);
  column->addWidget(m_bar);
  m_text = updateTabLabel(QString(), theme.text.bodyLarge, theme.colors.secondaryText, this);
  m_text->setObjectName(QStringLiteral("geo-data-text"));
  m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(m_text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_close = updateTabButton(QString(), "geo-data-close", false, this);
  buttons->addWidget(m_close);
  column->addLayout(buttons);
  connect(m_close, &QPushButton::clicked, this, [this] {
    if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
  });
  m_status = updates.current ? updates.current() : GeoDataUpdateStatus{};
  if (updates.watch)
    updates.watch(this, [this](const GeoDataUpdateStatus& status) {
      if (!m_finished) showStatus(status);
    });
  refresh();
  SharedResult<>::run(startTask(QPointer<GeoDataUpdateDialog>(this), std::move(updates), std::move(check)));
}

QCoro::Task<> GeoDataUpdateDialog::startTask(QPointer<GeoDataUpdateDialog> self, GeoDataUpdates updates,
                                             GeoDataUpdateCheck check) {
  GeoDataUpdateStatus result;
  try {
    const SharedResult<GeoDataUpdateStatus> installing = updates.install(check);
    result = co_await installing;
  } catch (...) {
    // The install call itself failed: shown like a failed install.
    result.done = true;
    result.error = errorText(std::current_exception());
  }
  if (!self) co_return;
  self->m_finished = true;
  self->showStatus(result);
}

void GeoDataUpdateDialog::showStatus(const GeoDataUpdateStatus& status) {
  m_status = status;
  refresh();
}

bool GeoDataUpdateDialog::failed() const {
  return m_finished && !m_status.error.value_or(QString()).trimmed().isEmpty();
}

QString GeoDataUpdateDialog::title() const { return m_title->text(); }
QString GeoDataUpdateDialog::text() const { return m_text->text(); }

void GeoDataUpdateDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) refresh();
}

void GeoDataUpdateDialog::refresh() {
  const auto tr = settingsTranslator(this);
  const AppColors& colors = AppTheme::shared().colors;
  const bool isFailed = failed();
  if (isFailed) {
    m_title->setText(tr("GEO data update failed", "GEO 数据更新失败"));
    m_text->setText(m_status.error.value_or(QString()).trimmed());
  } else if (m_finished) {
    m_title->setText(tr("GEO data update complete", "GEO 数据更新完成"));
    m_text->setText(tr("Applies after reconnecting", "重新连接后生效"));
  } else {
    m_title->setText(tr("Updating GEO data", "正在更新 GEO 数据"));
    QString line = m_status.file.isEmpty() ? QStringLiteral("GEOIP / GEOSITE") : m_status.file;
    if (m_status.total >= 1) line += QStringLiteral("  %1%").arg(m_status.percent());
    m_text->setText(line);
  }
  m_title->setAccessibleName(m_title->text());
  m_text->setAccessibleName(m_text->text());
  m_text->setStyleSheet(
      QStringLiteral("color: %1;").arg(cssColor(isFailed ? colors.error : colors.secondaryText)));
  setAccessibleName(m_title->text());
  m_bar->setVisible(!m_finished);
  if (m_status.total < 1) {
    m_bar->setRange(0, 0);
  } else {
    m_bar->setRange(0, 1000);
    m_bar->setValue(int(std::clamp(double(m_status.received) / double(m_status.total), 0.0, 1.0) * 1000));
  }
  const QString close = tr("Close", "关闭");
  m_close->setText(close);
  m_close->setAccessibleName(close);
  m_close->setVisible(m_finished);
}

}  // namespace zelk
