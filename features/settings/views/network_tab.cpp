#include "features/settings/views/network_tab.h"

#include <QLabel>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "core/api/platform_words.h"
#include "core/storage/app_storage.h"
#include "ui/services/neighbour_services.h"
#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {

namespace {
constexpr int kDefaultMixedPort = 7890;
}  // namespace

PortField::PortField(int port, Submit submit, QWidget* parent)
    : QLineEdit(QString::number(port), parent), m_submit(std::move(submit)), m_port(port) {
  setFixedWidth(kWidth);
  setAlignment(Qt::AlignCenter);
  setMaxLength(5);
  setInputMethodHints(Qt::ImhDigitsOnly);
  // ASCII digits only: full-width digits, signs and spaces are refused as typed or pasted.
  setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), this));
  setFont(AppTheme::monoFont(13));
  showError(QString());
  connect(this, &QLineEdit::returnPressed, this, &PortField::submit);
  // A message stays until the port it was about is changed.
  connect(this, &QLineEdit::textEdited, this, [this] { showError(QString()); });
}

void PortField::setPort(int port) {
  if (port == m_port) return;
  m_port = port;
  setText(QString::number(port));
}

void PortField::submit() {
  bool ok = false;
  const int port = text().toInt(&ok, 10);
  if (!ok) {  // nothing typed
    showError(QString());
    return;
  }
  if (port < 1 || port > 65535) {
    // Refused where it was typed: a port the core cannot listen on is never
    // stored, and the user sees why rather than a port that silently stays.
    const auto tr = settingsTranslator(this);
    showError(tr("Enter a port from 1 to 65535", "请输入 1 到 65535 之间的端口"));
    return;
  }
  showError(QString());
  if (!m_submit) return;
  // Nothing is shown either way; a failing store is not reported.
  try {
    m_submit(port);
  } catch (...) {
  }
}

QString PortField::errorText() const { return m_error ? m_error->text() : QString(); }

QWidget* PortField::withErrorLabel() {
  if (m_box) return m_box;
  m_box = new QWidget;
  auto* column = new QVBoxLayout(m_box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(this, 0, Qt::AlignRight);
  m_error = new QLabel(m_box);
  m_error->setObjectName(QStringLiteral("settings-port-error"));
  m_error->setTextFormat(Qt::PlainText);
  m_error->setWordWrap(true);
  m_error->setMaximumWidth(2 * kWidth);
  m_error->setFont(AppTheme::shared().font(11));
  m_error->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(cssColor(AppTheme::shared().colors.error)));
  m_error->hide();
  column->addWidget(m_error, 0, Qt::AlignRight);
  return m_box;
}

void PortField::showError(const QString& text) {
  const AppTheme& theme = AppTheme::shared();
  setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                     "padding: 4px 6px; } QLineEdit:focus { border-color: %4; }")
          .arg(cssColor(theme.colors.pageBackground), cssColor(theme.colors.primaryText),
               cssColor(text.isEmpty() ? theme.colors.divider : theme.colors.error),
               cssColor(text.isEmpty() ? theme.colors.primary : theme.colors.error)));
  setAccessibleDescription(text);
  if (!m_error) return;
  m_error->setText(text);
  m_error->setAccessibleName(text);
  m_error->setVisible(!text.isEmpty());
}

NetworkTab::NetworkTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-network-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  if (m_context.networkSharing) {
    if (QWidget* sharing = m_context.networkSharing(this)) column->addWidget(sharing);
  }
  AppStorage* storage = m_context.storage;
  const auto controller = m_context.connectionController;
  m_killSwitch = new SettingSwitch(
      settingOr([storage] { return storage->killSwitch(); }, false),
      [controller](bool enabled) -> SharedResult<> {
        // Looked up now: the controller of this moment, not of the page's opening.
        return controller().setKillSwitchEnabled(enabled);
      },
      [this](const QString& text) { showSettingsNotice(this, text); });
  m_killSwitch->setObjectName(QStringLiteral("settings-kill-switch"));
  m_killSwitchRow = new SettingRow(QString(), QString(), m_killSwitch);
  m_security = new SettingSection(QString(), {m_killSwitchRow}, this);
  column->addWidget(m_security);

  m_port = new PortField(settingOr([storage] { return storage->mihomoMixedPort(); }, kDefaultMixedPort),
                         [storage](int port) { return storage->setMihomoMixedPort(port); });
  m_port->setObjectName(QStringLiteral("settings-mixed-port"));
  m_portRow = new SettingRow(QString(), QString(), m_port->withErrorLabel());
  m_ports = new SettingSection(QString(), {m_portRow}, this);
  column->addWidget(m_ports);
  rebuild();
}

void NetworkTab::rebuild() {
  const auto tr = settingsTranslator(this);
  AppStorage* storage = m_context.storage;
  m_security->setTitle(tr("Security", "安全"));
  m_killSwitchRow->setTitle(tr("Kill switch", "断网保护"));
  m_killSwitchRow->setSubtitle(
      kWindowsBuild
          ? tr("Block traffic bypassing the proxy core during a connection and keep protection on failure. "
               "LAN "
               "and authorized sharing remain available. Disconnecting or quitting releases protection. "
               "Administrator permission required.",
               "连接期间阻止应用绕过代理内核，异常时保持拦截；局域网和已授权共享仍可用，主动断开或退出后解除"
               "。"
               "需要管理员权限。")
          : tr("Block traffic bypassing the proxy core during a connection and keep protection on failure. "
               "LAN "
               "and authorized sharing remain available. Disconnecting or quitting releases protection. "
               "Needs "
               "root rights: the system asks for your password.",
               "连接期间阻止应用绕过代理内核，异常时保持拦截；局域网和已授权共享仍可用，主动断开或退出后解除"
               "。"
               "需要 root 权限：系统会请求密码验证。"));
  m_killSwitch->setAccessibleName(m_killSwitchRow->title());
  m_ports->setTitle(tr("Mihomo ports", "mihomo 端口"));
  m_portRow->setTitle(tr("Mixed proxy port", "混合代理端口"));
  m_portRow->setSubtitle(
      tr("Shared HTTP and SOCKS port (default: 7890)", "HTTP / SOCKS 共用端口（默认 7890）"));
  m_port->setAccessibleName(m_portRow->title());
  m_killSwitch->rebuild(settingOr([storage] { return storage->killSwitch(); }, false));
  m_port->setPort(settingOr([storage] { return storage->mihomoMixedPort(); }, kDefaultMixedPort));
}

}  // namespace zelk
