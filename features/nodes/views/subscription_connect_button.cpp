/*
 * Shows a push button whose text, icon and enabled state follow a shared progress value. A change
 * of that value, of the permission set from outside or of the language leads to refresh(), which
 * stores the whole label in m_label and then displays it cut to the present width. A resize
 * repeats just the cutting. The size hints are worked out from m_label, so the layout can give
 * back the room that a cut label has lost.
 */
#include "features/nodes/views/subscription_connect_button.h"

#include <algorithm>

#include <QEvent>

#include "ui/widgets/dashboard_icons.h"
#include "features/nodes/views/node_view_text.h"

namespace zelk {

QString subscriptionConnectionLabel(const SubscriptionConnectionProgress& progress, const QObject* context) {
  const auto tr = [context](const char* en, const char* zh) { return nodeText(context, en, zh); };
  // Used by the two phases that count items; the leading space separates it from the translated
  // word.
  const QString counts = QStringLiteral(" %1/%2").arg(progress.completed).arg(progress.total);
  switch (progress.phase) {
    case SubscriptionConnectionPhase::waiting:
      return tr("Waiting", "等待检测");
    case SubscriptionConnectionPhase::updating:
      return tr("Updating", "更新中");
    case SubscriptionConnectionPhase::testing:
      return tr("Testing", "检测") + counts;
    case SubscriptionConnectionPhase::connecting:
      return tr("Connecting", "连接") + counts;
    case SubscriptionConnectionPhase::idle:
    case SubscriptionConnectionPhase::failed:
      break;
  }
  return tr("Connect", "连接订阅");
}

namespace {

// The label, cut to the room the button's width leaves beside its icon and padding.
void fitConnectButtonLabel(SubscriptionConnectButton& button) {
  // With a width of 140 and 40 of chrome the label gets 100 pixels. The floor of 24 keeps the room
  // positive while the button is still narrower than its chrome.
  const int room =
      std::max(24, std::min(button.width(), SubscriptionConnectButton::kMaxWidth) - button.chrome());
  button.setText(button.fontMetrics().elidedText(button.label(), Qt::ElideRight, room));
}

}  // namespace

bool subscriptionRunActive(const SubscriptionConnectionProgress& progress) {
  return progress.phase != SubscriptionConnectionPhase::idle &&
         progress.phase != SubscriptionConnectionPhase::failed;
}

SubscriptionConnectButton::SubscriptionConnectButton(std::int64_t subscriptionId,
                                                     std::function<void()> onPress, bool enabled,
                                                     State<SubscriptionConnectionProgress>& progress,
                                                     QWidget* parent)
    : QPushButton(parent),
      m_id(subscriptionId),
      m_onPress(std::move(onPress)),
      m_allowed(enabled),
      m_progress(progress) {
  setObjectName(QStringLiteral("subscription-connect-%1").arg(subscriptionId));
  setMaximumWidth(kMaxWidth);
  // Squeezed, it may go below its whole label's width and cut the label.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QPushButton::clicked, this, [this] {
    if (m_onPress) m_onPress();
  });
  // The state is held by reference and must outlive the button; naming the button as receiver ends
  // the connection when the button is destroyed.
  connect(&m_progress, &StateNotifier::changed, this, &SubscriptionConnectButton::refresh);
  refresh();
}

bool SubscriptionConnectButton::isBusy() const {
  const SubscriptionConnectionProgress& progress = m_progress.value();
  return subscriptionRunActive(progress) && progress.subscriptionId == m_id;
}

void SubscriptionConnectButton::setAllowed(bool enabled) {
  m_allowed = enabled;
  refresh();
}

void SubscriptionConnectButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void SubscriptionConnectButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // Only the room of the label depends on the width; a page of sections
  // shown at once resizes every button.
  fitConnectButtonLabel(*this);
}

int SubscriptionConnectButton::chrome() const {
  // Both widths are measured with the text now shown, so its length cancels out. The base class is
  // named on purpose: the override calls chrome() and would recurse without end.
  return std::max(0, QPushButton::sizeHint().width() - fontMetrics().horizontalAdvance(text()));
}

QSize SubscriptionConnectButton::sizeHint() const {
  // Asked with the whole label, not the one shown: a label cut while the
  // button still had its first, small size would otherwise keep the button
  // that small beside free room.
  QSize hint = QPushButton::sizeHint();
  // With 40 of chrome, a label of 90 asks for 131 pixels, while one of 130 is held to 156.
  hint.setWidth(std::min(kMaxWidth, chrome() + fontMetrics().horizontalAdvance(m_label) + 1));
  return hint;
}

QSize SubscriptionConnectButton::minimumSizeHint() const {
  QSize hint = QPushButton::minimumSizeHint();
  hint.setWidth(
      std::min(hint.width(), chrome() + fontMetrics().horizontalAdvance(QString(QChar(0x2026))) + 24));
  return hint;
}

void SubscriptionConnectButton::refresh() {
  const bool busy = isBusy();
  m_label = busy ? subscriptionConnectionLabel(m_progress.value(), this)
                 : nodeText(this, "Connect subscription", "连接订阅");
  const QColor colour = AppTheme::shared().colors.primaryText;
  setIcon(glyphIcon(busy ? DashboardGlyph::reconnect : DashboardGlyph::connect, colour, 14));
  fitConnectButtonLabel(*this);
  // The hint depends on m_label, so the layout has to be told even when the cut text looks the
  // same.
  updateGeometry();
  setToolTip(m_label);
  setAccessibleName(m_label);
  // Uses the run of any subscription, whereas the label and icon above react to this button's own
  // run.
  setEnabled(m_allowed && !subscriptionRunActive(m_progress.value()));
}

}  // namespace zelk
