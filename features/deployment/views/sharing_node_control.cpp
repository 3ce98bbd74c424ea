#include "features/deployment/views/sharing_node_control.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/compact_switch.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/sharing_actions.h"

namespace zelk {

namespace {
constexpr int kStatusLines = 3;
}  // namespace

SharingNodeControl::SharingNodeControl(app::NetworkSharingService& sharing, DeploymentService& deployments,
                                       DeploymentServer server, QWidget* parent)
    : QWidget(parent), m_sharing(&sharing), m_deployments(&deployments), m_server(std::move(server)) {
  const AppTheme& theme = AppTheme::shared();
  setObjectName(QStringLiteral("sharing-node-control-") + m_server.id);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(12);
  auto* icon = new QLabel(QString(QChar(0xe1b1)), this);  // devices
  icon->setObjectName(QStringLiteral("sharing-node-icon"));
  if (AppTheme::iconFontAvailable()) icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("sharing-node-title-") + m_server.id);
  m_title->setFont(theme.font(theme.text.bodyLarge));
  texts->addWidget(m_title);
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("sharing-node-status-") + m_server.id);
  m_status->setWordWrap(true);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(theme.colors.secondaryText)));
  texts->addWidget(m_status);
  m_firewall = new QLabel(this);
  m_firewall->setObjectName(QStringLiteral("sharing-node-firewall-") + m_server.id);
  m_firewall->setWordWrap(true);
  m_firewall->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(theme.colors.secondaryText)));
  texts->addWidget(m_firewall);
  row->addLayout(texts, 1);

  m_switch = new CompactSwitch(false, {}, this);
  m_switch->setObjectName(QStringLiteral("sharing-node-") + m_server.id);
  row->addWidget(m_switch, 0, Qt::AlignVCenter);

  connect(&sharing, &app::NetworkSharingService::changed, this, &SharingNodeControl::refresh);
  connect(&deployments, &DeploymentService::changed, this, &SharingNodeControl::refresh);
  refresh();
}

void SharingNodeControl::setServer(const DeploymentServer& server) {
  m_server = server;
  refresh();
}

void SharingNodeControl::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void SharingNodeControl::refresh() {
  if (!m_sharing || !m_deployments) return;
  const app::NetworkSharingService& sharing = *m_sharing;
  const auto tr = sharingTranslator(this);
  m_title->setText(tr("Connect this computer’s network", "连接本机网络"));

  QString state;
  if (const std::optional<QString> error = sharing.errorFor(m_server.id)) {
    state = *error;
  } else if (sharing.enabled()) {
    state = sharingStateLabel(this, sharing.stateFor(m_server.id));
  } else {
    state =
        tr("Enable local network sharing using the bottom-left switch", "请先开启左下角“共享本机网络”开关");
  }
  m_status->setText(sharing.deviceName() + QStringLiteral(" · ") + state);
  // At most three lines: a long error does not stretch the card.
  m_status->setMaximumHeight(m_status->fontMetrics().lineSpacing() * kStatusLines);

  std::optional<int> ownPort;
  for (const DeploymentNetworkShare& share : m_server.networkShares) {
    if (!sharing.deviceId().isEmpty() && share.deviceId == sharing.deviceId()) {
      if (share.port != m_server.port) ownPort = share.port;
      break;
    }
  }
  m_firewall->setVisible(ownPort.has_value());
  if (ownPort) {
    m_firewall->setText(
        tr("Allow TCP port {port} in the node’s cloud firewall", "请放行节点云安全组 TCP {port} 端口")
            .replace(QStringLiteral("{port}"), QString::number(*ownPort)));
  }

  m_switch->setValue(sharing.nodeEnabled(m_server.id));
  m_switch->setAccessibleName(m_title->text());
  m_switch->setAccessibleDescription(m_status->text());
  const bool usable = !sharing.loading() && !sharing.busy() && !m_deployments->busyServerId().has_value();
  if (!usable) {
    m_switch->setOnChanged({});
    return;
  }
  m_switch->setOnChanged([this](bool enabled) {
    if (m_sharing) setNodeSharingWithGuidance(this, *m_sharing, m_server, enabled);
  });
}

}  // namespace zelk
