/*
 * Builds the settings section for local sharing and ties it to the sharing service. The
 * constructor lays out the rows once with empty texts; rebuild() fills in texts, switch values,
 * callbacks and visibility, and runs again when the service changes or the language does. User
 * input travels the other way: a switch or the Save button copies its arguments into a call to the
 * service, and the outcome becomes visible through the next changed signal. Save and the LAN
 * switch share one service call, setLanAccess, which takes the permission and the subnet text
 * together.
 */
#include "features/network_sharing/views/network_sharing_settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/compact_switch.h"
#include "ui/widgets/feature_help_button.h"
#include "features/deployment/views/sharing_actions.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"

namespace zelk {

namespace {

const QMargins kSharingRowInsets(16, 10, 16, 10);

// The parent may be null, as for the interface and error lines, which are handed to the section
// afterwards.
QLabel* sharingNote(QWidget* parent, const QString& objectName, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  // Adapter names and error messages come from the service, so they are shown literally. With Qt's
  // automatic format, text that looks like markup would be rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setFont(AppTheme::shared().font(12));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
  return label;
}

}  // namespace

NetworkSharingSettings::NetworkSharingSettings(app::NetworkSharingService& service, QWidget* parent)
    : QWidget(parent), m_service(&service) {
  const AppColors& colors = AppTheme::shared().colors;
  setObjectName(QStringLiteral("network-sharing-settings"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  m_explanation = new QWidget;
  m_explanation->setObjectName(QStringLiteral("network-sharing-explanation"));
  auto* explanationRow = new QHBoxLayout(m_explanation);
  // The same insets as the setting rows around them.
  explanationRow->setContentsMargins(kSharingRowInsets);
  m_explanationText =
      sharingNote(m_explanation, QStringLiteral("network-sharing-explanation-text"), colors.secondaryText);
  explanationRow->addWidget(m_explanationText, 1);
  explanationRow->addWidget(new FeatureHelpButton(FeatureHelpTopic::generateLink, m_explanation), 0,
                            Qt::AlignTop);

  // The switches are made without callbacks and the rows without titles. rebuild() supplies both,
  // so the first display and later updates go through the same code.
  m_sharingSwitch = new CompactSwitch;
  m_sharingSwitch->setObjectName(QStringLiteral("network-sharing-settings-switch"));
  m_sharingRow = new SettingRow(QString(), QString(), m_sharingSwitch);
  m_serviceSwitch = new CompactSwitch;
  m_serviceSwitch->setObjectName(QStringLiteral("network-sharing-service-switch"));
  m_serviceRow = new SettingRow(QString(), QString(), m_serviceSwitch);
  m_lanSwitch = new CompactSwitch;
  m_lanSwitch->setObjectName(QStringLiteral("network-sharing-lan-switch"));
  m_lanRow = new SettingRow(QString(), QString(), m_lanSwitch);

  m_subnetsBox = new QWidget;
  m_subnetsBox->setObjectName(QStringLiteral("network-sharing-subnets-box"));
  auto* subnetsColumn = new QVBoxLayout(m_subnetsBox);
  subnetsColumn->setContentsMargins(kSharingRowInsets);
  subnetsColumn->setSpacing(6);
  m_subnetsLabel = new QLabel(m_subnetsBox);
  m_subnetsLabel->setFont(AppTheme::shared().font(14, QFont::Medium));
  subnetsColumn->addWidget(m_subnetsLabel);
  auto* fieldRow = new QHBoxLayout;
  m_subnets = new QLineEdit(m_subnetsBox);
  m_subnets->setObjectName(QStringLiteral("network-sharing-subnets"));
  m_subnets->setPlaceholderText(QStringLiteral("192.168.8.0/24"));
  m_subnets->setFont(AppTheme::monoFont(13));
  m_subnets->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                     "padding: 5px 8px; } QLineEdit:focus { border-color: %4; }")
          .arg(cssColor(colors.pageBackground), cssColor(colors.primaryText), cssColor(colors.divider),
               cssColor(colors.primary)));
  m_subnetsLabel->setBuddy(m_subnets);
  fieldRow->addWidget(m_subnets, 1);
  m_save = new QPushButton(m_subnetsBox);
  m_save->setObjectName(QStringLiteral("network-sharing-subnets-save"));
  m_save->setCursor(Qt::PointingHandCursor);
  m_save->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px; "
                     "padding: 6px 14px; } QPushButton:disabled { background: %3; color: %4; }")
          .arg(cssColor(colors.onColor), cssColor(colors.primary), cssColor(colors.divider),
               cssColor(colors.disabled)));
  fieldRow->addWidget(m_save);
  subnetsColumn->addLayout(fieldRow);
  m_subnetsHelp =
      sharingNote(m_subnetsBox, QStringLiteral("network-sharing-subnets-help"), colors.secondaryText);
  subnetsColumn->addWidget(m_subnetsHelp);

  m_interface = sharingNote(nullptr, QStringLiteral("network-sharing-interface"), colors.secondaryText);
  m_error = sharingNote(nullptr, QStringLiteral("network-sharing-error"), colors.error);
  // Lets the user select the error with the mouse and copy it.
  m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The side margins match the rows' 16, while the 6 above and below keeps these lines tighter
  // than the rows' 10.
  for (QLabel* line : {m_interface, m_error}) line->setContentsMargins(16, 6, 16, 6);

  m_section = new SettingSection(
      QString(), {m_explanation, m_sharingRow, m_serviceRow, m_lanRow, m_subnetsBox, m_interface, m_error},
      this);
  column->addWidget(m_section);

  // The switches never flip themselves: they show the service's value, and
  // a change asks the service, whose notification moves them.
  connect(m_save, &QPushButton::clicked, this, [this] {
    if (!m_service) return;
    // The guarded pointer and the text are copied at the click, so the action does not reach back
    // into this widget for them. If the service is gone by the time the action runs, it ends as
    // completed rather than as an error.
    QPointer<app::NetworkSharingService> service = m_service;
    const QString text = m_subnets->text();
    sharingAction(this, [service, text] {
      if (!service) return SharedResult<>::completed();
      // Saving sends the permission the service holds at that moment and changes the subnets
      // alone, so it neither opens nor closes LAN access.
      return service->setLanAccess(service->allowLan(), text);
    });
  });
  connect(&service, &app::NetworkSharingService::changed, this, &NetworkSharingSettings::rebuild);
  DesktopLocaleScope::onLanguageChange(this, [this] { rebuild(); });
  // rebuild() uses the section, the rows and the labels without checking them, so it can run only
  // once they have all been created.
  rebuild();
}

void NetworkSharingSettings::rebuild() {
  if (!m_service) return;
  app::NetworkSharingService& service = *m_service;
  const auto tr = sharingTranslator(this);
  m_section->setTitle(tr("Local network sharing", "本机网络共享"));
  m_explanationText->setText(
      tr("Devices using a Local network link can relay through the node to use this computer’s network. With "
         "LAN access allowed, they can also reach devices in the authorized subnets.",
         "外部设备使用“本机网络”链接，可经节点中转使用这台电脑的网络；允许局域网访问后，还可连接已授权网段内"
         "的设备。"));
  m_sharingRow->setTitle(tr("Share local network", "共享本机网络"));
  m_sharingRow->setSubtitle(
      tr("Let self-hosted nodes use this computer’s physical network, independently of the proxy connection.",
         "允许自建节点使用本机网络出口；独立于首页代理连接，通过实际网卡出网。"));
  m_serviceRow->setTitle(tr("Run as a system service", "作为系统服务运行"));
  m_serviceRow->setSubtitle(tr(
      "Restore enabled sharing tunnels before sign-in and keep them running after Zelk exits. Sharing stays "
      "off after a restart if you turn it off. Setup requires administrator approval; the homepage proxy "
      "remains independent.",
      "无需登录即可恢复上次开启的共享通道；退出 Zelk "
      "后仍运行。关闭共享后，重启也保持关闭。首次设置需管理员授权，"
      "首页代理仍独立控制。"));
  m_lanRow->setTitle(tr("Allow LAN access", "允许访问本机局域网"));
  m_lanRow->setSubtitle(
      tr("Allow only the private subnets below. Remote clients must route these addresses "
         "through the link.",
         "仅允许下方指定的私有网段。远端客户端需将这些地址送入代理链接。"));
  m_subnetsLabel->setText(tr("Allowed LAN subnets", "允许的局域网网段"));
  m_subnets->setAccessibleName(m_subnetsLabel->text());
  m_subnetsHelp->setText(tr("Separate subnets with commas. LAN access is off by default.",
                            "多个网段用逗号分隔；默认不开放局域网。"));
  m_save->setText(tr("Save", "保存"));
  m_save->setAccessibleName(m_save->text());
  // The switches take their spoken names from the row titles, so these lines have to follow the
  // setTitle() calls above or a language change would leave the old names in place.
  m_sharingSwitch->setAccessibleName(m_sharingRow->title());
  m_serviceSwitch->setAccessibleName(m_serviceRow->title());
  m_lanSwitch->setAccessibleName(m_lanRow->title());

  const bool loading = service.loading();
  const bool busy = service.busy();
  QPointer<app::NetworkSharingService> guarded = m_service;

  m_sharingSwitch->setValue(service.enabled());
  // Switching off stays possible while another operation runs.
  const bool sharingUsable = !loading && !(busy && !service.enabled());
  m_sharingSwitch->setOnChanged(sharingUsable ? CompactSwitch::OnChanged([this, guarded](bool enabled) {
    if (guarded) setSharingEnabledWithGuidance(this, *guarded, enabled);
  })
                                              : CompactSwitch::OnChanged());

  // Where the service mode is not supported the row is hidden as a whole; its switch is still kept
  // up to date below.
  m_section->setChildVisible(m_serviceRow, service.serviceSupported());
  m_serviceSwitch->setValue(service.serviceMode());
  // Unlike the sharing switch, this one and the LAN switch take no input at all during an
  // operation, in either direction.
  m_serviceSwitch->setOnChanged(!loading && !busy ? CompactSwitch::OnChanged([this, guarded](bool enabled) {
    sharingAction(this, [guarded, enabled] {
      if (!guarded) return SharedResult<>::completed();
      return guarded->setServiceMode(enabled);
    });
  })
                                                  : CompactSwitch::OnChanged());

  m_lanSwitch->setValue(service.allowLan());
  m_lanSwitch->setOnChanged(!loading && !busy ? CompactSwitch::OnChanged([this, guarded](bool allow) {
    // The LAN switch sends what stands in the field now, including edits not yet saved. Typing a
    // subnet and then switching LAN access on therefore submits both at once.
    const QString text = m_subnets->text();
    sharingAction(this, [guarded, allow, text] {
      if (!guarded) return SharedResult<>::completed();
      return guarded->setLanAccess(allow, text);
    });
  })
                                              : CompactSwitch::OnChanged());
  m_save->setEnabled(!loading && !busy);

  // Until loading ends, the field is empty, and the Save button and the LAN switch are both out of
  // use. The pass that first enables them also fills the field, so the empty text cannot be sent
  // in place of the stored subnets.
  if (!loading && !m_subnetsLoaded) {
    m_subnets->setText(service.lanNetworks());
    m_subnetsLoaded = true;
  }

  const QString adapter = service.interfaceName();
  // The text is set even without an adapter, and the next line then hides it. With an adapter
  // named en0 it ends in "：en0", using the full-width colon in both languages.
  m_interface->setText(tr("Network interface", "出口网卡") + QString::fromUtf8("：") + adapter);
  m_section->setChildVisible(m_interface, !adapter.isEmpty());
  const std::optional<QString> error = service.error();
  // Without an error the label is emptied as well as hidden, so an old message does not linger in
  // it.
  m_error->setText(error.value_or(QString()));
  m_section->setChildVisible(m_error, error.has_value());
}

}  // namespace zelk
