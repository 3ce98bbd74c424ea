#include "app/shell/sidebar.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/placeholders/placeholders.h"
#include "ui/services/neighbour_services.h"
#include "app/shell/router.h"
#include "app/shell/shell_icons.h"
#include "app/shell/sidebar_status_card.h"
#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/network_sharing/views/network_sharing_footer.h"

namespace zelk {

namespace {

const QColor kBlue(0xFF60A5FA);
const QColor kGrey(0xFF8A94A8);

QColor argb(quint32 value) { return QColor::fromRgba(value); }

// Pixel sizes throughout: the sidebar's texts ignore the system's text scaling.
QFont pixelFont(int px, int weight) {
  QFont f = AppTheme::shared().font(px, weight);
  f.setPixelSize(px);
  return f;
}

}  // namespace

const QList<NavSection>& sidebarSections() {
  static const QList<NavSection> sections = {
      {QStringLiteral("section.common"),
       {{QStringLiteral("/home"), QStringLiteral("nav.dashboard"), {}, {}, ShellIcon::dashboard},
        {QStringLiteral("/nodes"), QStringLiteral("nav.nodes"), {}, {}, ShellIcon::nodes},
        {QStringLiteral("/policy"), QStringLiteral("nav.policy"), {}, {}, ShellIcon::policy},
        {QStringLiteral("/node-groups"), QStringLiteral("nav.nodeGroups"), {}, {}, ShellIcon::nodeGroups}}},
      {QStringLiteral("section.advanced"),
       {{QStringLiteral("/process-rules"),
         QStringLiteral("nav.processRules"),
         {},
         {},
         ShellIcon::processRules},
        {QStringLiteral("/connections"), QStringLiteral("nav.connections"), {}, {}, ShellIcon::connections}}},
      {QStringLiteral("section.monitor"),
       {{QStringLiteral("/traffic"), QStringLiteral("nav.traffic"), {}, {}, ShellIcon::traffic}}},
      {QStringLiteral("section.app"),
       {{QStringLiteral("/deployment"),
         {},
         QStringLiteral("Deployment"),
         QString::fromUtf8("部署"),
         ShellIcon::deployment},
        {QStringLiteral("/promotion"), QStringLiteral("nav.promo"), {}, {}, ShellIcon::promotion},
        {QStringLiteral("/settings"), QStringLiteral("nav.profile"), {}, {}, ShellIcon::settings}}},
  };
  return sections;
}

// One entry: icon and label, blue on a translucent blue fill when selected,
// grey otherwise and faintly lit under the pointer.
class NavEntryButton : public QAbstractButton {
 public:
  NavEntryButton(const NavEntry& entry, QWidget* parent) : QAbstractButton(parent), m_entry(entry) {
    setObjectName(QStringLiteral("navEntry:") + entry.path);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(32);
    retranslate();
  }
  const NavEntry& entry() const { return m_entry; }
  void setSelected(bool selected) {
    if (m_selected == selected) return;
    m_selected = selected;
    update();
    // A screen reader says which page is open from the entry's selected state.
    if (QAccessible::isActive()) {
      QAccessible::State changed;
      changed.selected = true;
      QAccessibleStateChangeEvent event(this, changed);
      QAccessible::updateAccessibility(&event);
    }
  }
  bool isSelected() const { return m_selected; }
  void retranslate() {
    setText(m_entry.key.isEmpty() ? DesktopI18nContext::tr(this, m_entry.english, m_entry.chinese)
                                  : DesktopI18nContext::trKey(this, m_entry.key));
    setAccessibleName(text());
    update();
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QAbstractButton::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(8, 1, -8, -1);
    if (m_selected) {
      QPainterPath path;
      path.addRoundedRect(r, 6, 6);
      p.fillPath(path, argb(0x263B82F6));
    } else if (underMouse()) {
      QPainterPath path;
      path.addRoundedRect(r, 6, 6);
      p.fillPath(path, argb(0x0AFFFFFF));
    }
    const QColor color = m_selected ? kBlue : (underMouse() ? argb(0xFFC4CBD8) : kGrey);
    p.setPen(color);
    p.setFont(AppTheme::iconFont(16));
    // Icon first, then the name, from the leading edge.
    const QRectF iconRect(r.left() + 8, r.top(), 18, r.height());
    p.drawText(placedInReadingDirection(*this, iconRect), Qt::AlignCenter, AppTheme::icon(m_entry.icon));
    p.setFont(pixelFont(12, m_selected ? QFont::DemiBold : QFont::Normal));
    const QRectF textRect(iconRect.right() + 8, r.top(), r.right() - iconRect.right() - 12, r.height());
    p.drawText(placedInReadingDirection(*this, textRect), leadingAlignment(layoutDirection()),
               p.fontMetrics().elidedText(text(), Qt::ElideRight, int(textRect.width())));
  }

 private:
  NavEntry m_entry;
  bool m_selected = false;
};

namespace {

// To assistive tools an entry is a push button that opens its page; the
// entry of the page shown carries the selected state.
class NavEntryAccessible final : public QAccessibleWidget {
 public:
  explicit NavEntryAccessible(NavEntryButton* entry) : QAccessibleWidget(entry, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = static_cast<const NavEntryButton*>(widget())->isSelected();
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<NavEntryButton*>(widget())->click();
  }
};

QAccessibleInterface* navEntryAccessibleFactory(const QString&, QObject* object) {
  if (auto* entry = dynamic_cast<NavEntryButton*>(object)) return new NavEntryAccessible(entry);
  return nullptr;
}

}  // namespace

// "Import free subscription", pulsing while shown.
class FreeImportItem : public QAbstractButton {
 public:
  explicit FreeImportItem(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("freeImportItem"));
    setCursor(Qt::PointingHandCursor);
    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(0.0);
    m_pulse->setKeyValueAt(0.5, 1.0);
    m_pulse->setEndValue(0.0);
    m_pulse->setDuration(3600);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this] { update(); });
    setMinimumHeight(44);
    retranslate();
  }
  void retranslate() {
    setText(DesktopI18nContext::tr(this, QStringLiteral("Import free subscription"),
                                   QString::fromUtf8("导入免费订阅地址")));
    update();
  }
  qreal opacity() const {
    const qreal p = m_pulse->state() == QAbstractAnimation::Running ? m_pulse->currentValue().toReal() : 1.0;
    return 0.72 + 0.28 * p;
  }

 protected:
  void showEvent(QShowEvent*) override { m_pulse->start(); }
  void hideEvent(QHideEvent*) override { m_pulse->stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity());
    const QRectF r = QRectF(rect()).adjusted(8, 2, -8, -2);
    QPainterPath path;
    path.addRoundedRect(r, 6, 6);
    p.fillPath(path, argb(0x263B82F6));
    p.setPen(kBlue);
    p.setFont(pixelFont(12, QFont::Bold));
    const QRectF textRect = r.adjusted(10, 4, -10, -4);
    // At most two lines, the second cut with an ellipsis.
    const QFontMetrics fm = p.fontMetrics();
    QString shown = text();
    if (fm.boundingRect(textRect.toRect(), Qt::TextWordWrap, shown).height() > 2 * fm.lineSpacing()) {
      shown = fm.elidedText(shown, Qt::ElideRight, int(textRect.width() * 2 - fm.averageCharWidth() * 2));
    }
    p.drawText(textRect, int(leadingAlignment(layoutDirection())) | Qt::TextWordWrap, shown);
  }

 private:
  QVariantAnimation* m_pulse;
};

Sidebar::Sidebar(ServiceContainer& services, Router& router, QWidget* parent)
    : QWidget(parent), m_alive(services.liveness()), m_services(&services), m_router(&router) {
  static const bool accessible = (QAccessible::installFactory(&navEntryAccessibleFactory), true);
  Q_UNUSED(accessible);
  setObjectName(QStringLiteral("sidebar"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 10, 1, 8);
  column->setSpacing(0);

  auto* cardMargin = new QHBoxLayout;
  cardMargin->setContentsMargins(8, 0, 8, 0);
  m_card = new SidebarStatusCard(services, this);
  cardMargin->addWidget(m_card);
  column->addLayout(cardMargin);
  connect(m_card, &SidebarStatusCard::clicked, this, [this] {
    if (!m_router.isNull()) m_router->go(QStringLiteral("/home"));
  });
  column->addSpacing(12);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("navList"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The entries take the keyboard one by one; the list itself would be a
  // stop without a name for screen readers.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  auto* list = new QWidget(scroll);
  list->setAutoFillBackground(false);
  auto* entries = new QVBoxLayout(list);
  entries->setContentsMargins(0, 0, 0, 0);
  entries->setSpacing(1);
  bool first = true;
  for (const NavSection& section : sidebarSections()) {
    if (!first) entries->addSpacing(4);
    first = false;
    auto* title = new QLabel(list);
    title->setObjectName(QStringLiteral("navSection:") + section.key);
    title->setProperty("key", section.key);
    title->setFont(pixelFont(10, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: #5A6478; padding: 6px 0 3px 16px;"));
    m_sectionTitles.append(title);
    entries->addWidget(title);
    for (const NavEntry& entry : section.entries) {
      auto* button = new NavEntryButton(entry, list);
      connect(button, &QAbstractButton::clicked, this, [this, path = entry.path] {
        // A click navigates also to the page already shown.
        if (!m_router.isNull()) m_router->go(path);
      });
      m_entries.append(button);
      entries->addWidget(button);
    }
  }
  entries->addSpacing(8);
  m_freeImport = new FreeImportItem(list);
  connect(m_freeImport, &QAbstractButton::clicked, this, [this] {
    if (!*m_alive) return;
    m_services->get<app::SubscriptionImportDialogs>().showImportSubscriptionDialog(this, true, true);
  });
  entries->addWidget(m_freeImport);
  entries->addStretch(1);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);

  column->addWidget(new NetworkSharingFooter(
      services.get<app::NetworkSharingService>(),
      [this] {
        if (!m_router.isNull()) m_router->go(QStringLiteral("/settings"));
      },
      this));

  auto& nodes = services.get<app::NodesState>();
  auto& subscriptions = services.get<app::SubscriptionsState>();
  connect(&nodes, &app::NodesState::changed, this, &Sidebar::updateFreeImport);
  connect(&subscriptions, &app::SubscriptionsState::changed, this, &Sidebar::updateFreeImport);
  retranslate();
  updateFreeImport();
  setLocation(router.location().path);
}

void Sidebar::setLocation(const QString& path) {
  m_location = path;
  for (NavEntryButton* entry : m_entries) entry->setSelected(entry->entry().path == path);
}

std::optional<QString> Sidebar::selectedPath() const {
  for (const NavEntryButton* entry : m_entries) {
    if (entry->isSelected()) return entry->entry().path;
  }
  return std::nullopt;
}

bool Sidebar::freeImportVisible() const { return !m_freeImport->isHidden(); }

void Sidebar::updateFreeImport() {
  if (!*m_alive) return;
  const auto& nodes = m_services->get<app::NodesState>();
  const auto& subscriptions = m_services->get<app::SubscriptionsState>();
  // Only while there is nothing at all to connect through.
  const bool show = nodes.hasLoaded() && nodes.count() == 0 && subscriptions.count() == 0;
  m_freeImport->setVisible(show);
}

void Sidebar::retranslate() {
  for (QLabel* title : m_sectionTitles) {
    title->setText(DesktopI18nContext::trKey(this, title->property("key").toString()));
  }
  for (NavEntryButton* entry : m_entries) entry->retranslate();
  m_freeImport->retranslate();
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x0A, 0x0D, 0x14, 0xE6));
  p.fillRect(QRect(width() - 1, 0, 1, height()), QColor(255, 255, 255, 0x10));
}

void Sidebar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace zelk
