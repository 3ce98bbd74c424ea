#include "app/shell/sidebar_status_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/placeholders/placeholders.h"
#include "app/shell/shell_icons.h"
#include "ui/theme/theme.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/notice_host.h"
#include "core/i18n/desktop_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/node_cells.h"

namespace zelk {

using app::MihomoStatus;

namespace {

const QColor kActiveBlue(0xFF60A5FA);
const QColor kRed(0xFFEF4444);
const QColor kIdleGrey(0xFF5A6478);

}  // namespace

// The status dot: 6 px in the status colour with a soft glow, breathing
// between full and 40 % opacity, 1.8 s each way.
class PulseDot : public QWidget {
 public:
  explicit PulseDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(1.0);
    m_pulse->setKeyValueAt(0.5, 0.4);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(3600);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }
  void setColor(const QColor& color) {
    m_color = color;
    update();
  }

 protected:
  void showEvent(QShowEvent*) override { m_pulse->start(); }
  void hideEvent(QHideEvent*) override { m_pulse->stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal opacity =
        m_pulse->state() == QAbstractAnimation::Running ? m_pulse->currentValue().toReal() : 1.0;
    p.setOpacity(opacity);
    const QPointF c = rect().center() + QPointF(0.5, 0.5);
    QRadialGradient glow(c, 7);
    QColor halo = m_color;
    halo.setAlphaF(0.45);
    glow.setColorAt(0, halo);
    glow.setColorAt(1, Qt::transparent);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, 7, 7);
    p.setBrush(m_color);
    p.drawEllipse(c, 3, 3);
  }

 private:
  QVariantAnimation* m_pulse;
  QColor m_color = kIdleGrey;
};

QString formatConnectedTime(std::chrono::seconds duration) {
  const qint64 total = std::max<qint64>(0, duration.count());
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString SidebarStatusCard::_statusLabel(const QObject* context, MihomoStatus status) {
  const auto tr = [context](const char* en, const char* zh) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  switch (status) {
    case MihomoStatus::disconnected:
      return tr("Disconnected", "未连接");
    case MihomoStatus::connecting:
      return tr("Connecting...", "正在连接...");
    case MihomoStatus::connected:
      // "· Secure" neither fits the column nor holds for a plain SOCKS5 or HTTP node.
      return tr("Connected", "已连接");
    case MihomoStatus::recovering:
      return tr("Recovering", "恢复中");
    case MihomoStatus::disconnecting:
      return tr("Disconnecting...", "断开中...");
    case MihomoStatus::error:
      return tr("Error", "错误");
  }
  return {};
}

QString SidebarStatusCard::headline(const QObject* context, MihomoStatus status, bool failing) {
  const auto tr = [context](const char* en, const char* zh) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  switch (status) {
    case MihomoStatus::connected:
      // Never "Online" while the chosen node does not answer.
      return failing ? tr("No reply", "无响应") : tr("Online", "在线");
    case MihomoStatus::disconnected:
      return tr("Offline", "离线");
    case MihomoStatus::connecting:
    case MihomoStatus::disconnecting:
      return tr("Please wait", "请稍候");
    case MihomoStatus::recovering:
      return tr("Interrupted", "连接中断");
    case MihomoStatus::error:
      // A short word: "Fehlgeschlagen" is wider than the column.
      return tr("Stopped", "已停止");
  }
  return {};
}

QColor SidebarStatusCard::statusColor(MihomoStatus status) {
  if (status == MihomoStatus::connected) return kActiveBlue;
  if (status == MihomoStatus::error) return kRed;
  return kIdleGrey;
}

SidebarStatusCard::SidebarStatusCard(ServiceContainer& services, QWidget* parent)
    : QWidget(parent),
      m_alive(services.liveness()),
      m_source(&services.get<app::StatusCardVmSource>()),
      m_ticker(&services.get<app::ConnectionTicker>()) {
  setObjectName(QStringLiteral("sidebarStatusCard"));
  setCursor(Qt::PointingHandCursor);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(4);

  auto* first = new QHBoxLayout;
  first->setSpacing(4);
  m_dot = new PulseDot(this);
  first->addWidget(m_dot);
  m_statusText = new OverflowTooltipText(QString(), this);
  m_statusText->setObjectName(QStringLiteral("statusLabel"));
  QFont small = AppTheme::shared().font(11, QFont::DemiBold);
  small.setPixelSize(11);
  m_statusText->setFont(small);
  // Long labels ("Verbindung wird hergestellt...") take a second line rather
  // than losing their end.
  m_statusText->setMaxLines(2);
  first->addWidget(m_statusText, 1);
  column->addLayout(first);

  m_bigText = new QLabel(this);
  m_bigText->setObjectName(QStringLiteral("statusHeadline"));
  // Large and heavy, yet "Disconnected" must fit the 150 px column.
  QFont big = AppTheme::shared().font(15, QFont::ExtraBold);
  big.setPixelSize(15);
  m_bigText->setFont(big);
  m_bigText->setWordWrap(true);
  column->addWidget(m_bigText);

  // Why the connection failed: one line, the whole text in its tooltip and
  // for screen readers.
  m_reason = new OverflowTooltipText(QString(), this);
  m_reason->setObjectName(QStringLiteral("statusReason"));
  QFont reasonFont = AppTheme::shared().font(11, QFont::Medium);
  reasonFont.setPixelSize(11);
  m_reason->setFont(reasonFont);
  column->addWidget(m_reason);

  m_exitRow = new QWidget(this);
  m_exitRow->setObjectName(QStringLiteral("exitRow"));
  auto* exitLayout = new QHBoxLayout(m_exitRow);
  exitLayout->setContentsMargins(0, 0, 0, 0);
  exitLayout->setSpacing(5);
  m_exitIconSlot = new QWidget(m_exitRow);
  new QHBoxLayout(m_exitIconSlot);
  m_exitIconSlot->layout()->setContentsMargins(0, 0, 0, 0);
  exitLayout->addWidget(m_exitIconSlot);
  m_exitName = new OverflowTooltipText(QString(), m_exitRow);
  m_exitName->setObjectName(QStringLiteral("exitName"));
  QFont exitFont = AppTheme::shared().font(12, QFont::Medium);
  exitFont.setPixelSize(12);
  m_exitName->setFont(exitFont);
  m_exitName->setColor(AppTheme::shared().colors.primaryText);
  exitLayout->addWidget(m_exitName, 1);
  column->addWidget(m_exitRow);

  m_lastRow = new QLabel(this);
  m_lastRow->setObjectName(QStringLiteral("statusFooter"));
  m_lastRow->setFont(AppTheme::monoFont(10));
  m_lastRow->setWordWrap(true);
  column->addWidget(m_lastRow);

  connect(m_source, &app::StatusCardVmSource::changed, this, &SidebarStatusCard::rebuild);
  connect(m_ticker, &app::ConnectionTicker::ticked, this, &SidebarStatusCard::rebuild);
  rebuild();
}

std::optional<QString> SidebarStatusCard::failureNotice(const app::StatusCardVm& before,
                                                        const app::StatusCardVm& after) {
  if (after.reason.isEmpty()) return std::nullopt;
  if (before.status == after.status && before.reason == after.reason) return std::nullopt;
  switch (after.status) {
    case MihomoStatus::connected:
    case MihomoStatus::recovering:
      return after.reason;
    case MihomoStatus::error:
      // A failed connect is told by the action that started it; a
      // connection that was up and then gave up is told here.
      if (before.status == MihomoStatus::connected || before.status == MihomoStatus::recovering)
        return after.reason;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void SidebarStatusCard::rebuild() {
  // Services go before the window at shut-down; a late tick reads nothing.
  if (!*m_alive || m_source.isNull()) return;
  const app::StatusCardVm before = m_vm;
  m_vm = m_source->value();
  // The card lives as long as the window, so it tells what went wrong while
  // no action of the user is waiting for an answer.
  if (const std::optional<QString> notice = failureNotice(before, m_vm))
    NoticeHost::showNotice(this, *notice);
  const bool connected = m_vm.status == MihomoStatus::connected;
  const QColor color = statusColor(m_vm.status);
  const QString label = _statusLabel(this, m_vm.status);
  m_dot->setColor(color);
  m_statusText->setText(label);
  m_statusText->setColor(color);
  const bool failing = !m_vm.reason.isEmpty();
  m_bigText->setText(headline(this, m_vm.status, failing));
  m_reason->setVisible(failing);
  m_reason->setText(m_vm.reason);
  m_reason->setAlwaysShowTooltip(failing);
  m_reason->setAccessibleDescription(m_vm.reason);
  m_reason->setColor(m_vm.status == MihomoStatus::error ? kRed : QColor(0xFFF59E0B));
  m_bigText->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.primaryText)));

  const bool showExit = connected && !m_vm.exitName.isEmpty();
  m_exitRow->setVisible(showExit);
  if (showExit) {
    QLayout* slot = m_exitIconSlot->layout();
    while (QLayoutItem* item = slot->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    QWidget* icon = nullptr;
    if (m_vm.groupOutlet) {
      auto* groupIcon = new QLabel(AppTheme::icon(ShellIcon::nodeGroups), m_exitIconSlot);
      groupIcon->setObjectName(QStringLiteral("groupIcon"));
      groupIcon->setFont(AppTheme::iconFont(16));
      groupIcon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kActiveBlue)));
      icon = groupIcon;
    } else {
      icon = new CountryFlag(m_vm.country, 16, m_exitIconSlot);
    }
    slot->addWidget(icon);
    m_exitName->setText(m_vm.exitName);
  }

  if (connected) {
    const WallTime now = m_ticker.isNull() ? WallTime{} : m_ticker->now();
    const auto since = m_vm.connectedSince.value_or(now);
    m_lastRow->setFont(AppTheme::monoFont(10));
    m_lastRow->setText(QStringLiteral("⏱ ") +
                       formatConnectedTime(std::chrono::duration_cast<std::chrono::seconds>(now - since)));
    m_lastRow->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kActiveBlue)));
  } else {
    m_lastRow->setFont(AppTheme::monoTextFont(10));
    // What to do next: the monitor retries by itself; after a failure the
    // user reconnects from the dashboard.
    if (m_vm.status == MihomoStatus::recovering) {
      m_lastRow->setText(DesktopI18nContext::tr(this, QStringLiteral("Retrying automatically"),
                                                QString::fromUtf8("正在自动重试")));
    } else if (m_vm.status == MihomoStatus::error) {
      m_lastRow->setText(DesktopI18nContext::tr(this, QStringLiteral("Click to reconnect from Home"),
                                                QString::fromUtf8("点击卡片前往首页重新连接")));
    } else {
      m_lastRow->setText(DesktopI18nContext::trKey(this, QStringLiteral("home.connectHint")));
    }
    m_lastRow->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kIdleGrey)));
  }
  update();
}

void SidebarStatusCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, 8, 8);
  if (m_vm.status == MihomoStatus::connected) {
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, QColor(0x3B, 0x82, 0xF6, 0x40));
    fill.setColorAt(1, QColor(0x1D, 0x4E, 0xD8, 0x18));
    p.fillPath(path, fill);
    p.setPen(QPen(QColor(0x60, 0xA5, 0xFA, 0x66), 1));
  } else {
    p.fillPath(path, QColor(0xFF0E121B));
    p.setPen(QPen(QColor(255, 255, 255, 0x14), 1));
  }
  p.drawPath(path);
}

void SidebarStatusCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void SidebarStatusCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

}  // namespace zelk
