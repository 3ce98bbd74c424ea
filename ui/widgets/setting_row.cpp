#include "ui/widgets/setting_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/theme/theme.h"

namespace zelk {

namespace {

// A row with a tap action is a button to assistive tools; one without is a
// plain group named after its title.
class SettingRowAccessible final : public QAccessibleWidget {
 public:
  explicit SettingRowAccessible(SettingRow* row)
      : QAccessibleWidget(row, row->isTappable() ? QAccessible::Button : QAccessible::Grouping) {}

  QAccessible::Role role() const override {
    return static_cast<const SettingRow*>(widget())->isTappable() ? QAccessible::Button
                                                                  : QAccessible::Grouping;
  }
  QString text(QAccessible::Text t) const override {
    const auto* row = static_cast<const SettingRow*>(widget());
    if (t == QAccessible::Name && row->accessibleName().isEmpty()) return row->title();
    if (t == QAccessible::Description && row->accessibleDescription().isEmpty())
      return row->subtitle().value_or(QString());
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    if (!static_cast<const SettingRow*>(widget())->isTappable()) return {};
    return {pressAction()};
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<SettingRow*>(widget())->tap();
  }
};

QAccessibleInterface* settingRowAccessibleFactory(const QString&, QObject* object) {
  if (auto* row = qobject_cast<SettingRow*>(object)) return new SettingRowAccessible(row);
  return nullptr;
}

}  // namespace

SettingRow::SettingRow(const QString& title, std::optional<QString> subtitle, QWidget* trailing,
                       TapAction onTap, QWidget* parent)
    : QWidget(parent), m_trailing(trailing), m_onTap(std::move(onTap)) {
  static const bool accessible = (QAccessible::installFactory(&settingRowAccessibleFactory), true);
  Q_UNUSED(accessible);
  const AppTheme& theme = AppTheme::shared();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 10);
  layout->setSpacing(kTrailingGap);

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  m_title = new QLabel(title, this);
  m_title->setObjectName(QStringLiteral("setting-row-title"));
  m_title->setTextFormat(Qt::PlainText);
  m_title->setWordWrap(true);
  m_title->setFont(theme.font(14, QFont::Medium));
  m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
  m_subtitle = new QLabel(this);
  m_subtitle->setObjectName(QStringLiteral("setting-row-subtitle"));
  m_subtitle->setTextFormat(Qt::PlainText);
  m_subtitle->setWordWrap(true);
  m_subtitle->setFont(theme.font(12));
  m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  texts->addWidget(m_title);
  texts->addWidget(m_subtitle);
  layout->addLayout(texts, 1);
  if (m_trailing != nullptr) {
    m_trailing->setParent(this);
    layout->addWidget(m_trailing, 0, Qt::AlignVCenter);
  }
  setSubtitle(subtitle);
  refreshTappable();
  alignTexts();
}

void SettingRow::setTitle(const QString& title) { m_title->setText(title); }

void SettingRow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) alignTexts();
  QWidget::changeEvent(event);
}

void SettingRow::alignTexts() {
  // The row's reading side, also for a text of the other direction ("Zelk" on an Arabic page).
  const Qt::Alignment side =
      Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
  m_title->setAlignment(side | Qt::AlignVCenter);
  m_subtitle->setAlignment(side | Qt::AlignVCenter);
}

void SettingRow::setSubtitle(const std::optional<QString>& subtitle) {
  m_subtitleText = subtitle;
  m_subtitle->setText(subtitle.value_or(QString()));
  m_subtitle->setVisible(subtitle.has_value());
}

void SettingRow::setOnTap(TapAction onTap) {
  m_onTap = std::move(onTap);
  refreshTappable();
}

QString SettingRow::title() const { return m_title->text(); }

std::optional<QString> SettingRow::subtitle() const { return m_subtitleText; }

void SettingRow::tap() {
  if (!m_onTap) return;
  // A copy: the action may replace the row's action or rebuild the row.
  const TapAction action = m_onTap;
  action();
}

void SettingRow::refreshTappable() {
  if (isTappable()) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  } else {
    unsetCursor();
    setFocusPolicy(Qt::NoFocus);
  }
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
  }
}

void SettingRow::mousePressEvent(QMouseEvent* event) {
  m_pressed = isTappable() && event->button() == Qt::LeftButton;
  if (m_pressed) {
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void SettingRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool pressed = std::exchange(m_pressed, false);
  if (pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    event->accept();
    tap();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void SettingRow::keyPressEvent(QKeyEvent* event) {
  if (isTappable() &&
      (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    event->accept();
    tap();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace zelk
