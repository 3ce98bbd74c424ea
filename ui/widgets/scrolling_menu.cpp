/*
 * A popup menu built on a list view, so that a long menu scrolls instead of outgrowing the window.
 * Each entry pairs a QAction owned by the menu with a list item that stores a pointer to it;
 * separators store none, and that absence tells them apart. Clicks, keys caught by eventFilter()
 * and presses from assistive tools all end in choose(), which closes the menu and triggers the
 * action. popup() sizes the menu from the items present at that moment, so entries are added
 * before it is called.
 */
#include "ui/widgets/scrolling_menu.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/accessible_rows.h"

namespace zelk {
namespace {

constexpr int kActionRole = Qt::UserRole + 1;
constexpr int kSideMargin = 16;

// One row: the highlight across the whole row, the text inset from both
// sides on the reading side, cut with an ellipsis.
class ScrollingMenuRowPainter : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem row(option);
    initStyleOption(&row, index);
    const AppColors& colors = AppTheme::shared().colors;
    const bool enabled = index.flags() & Qt::ItemIsEnabled;
    // A disabled entry never lights up, even with the pointer over it.
    const bool lit = enabled && (row.state & (QStyle::State_Selected | QStyle::State_MouseOver));
    if (lit) {
      QColor highlight = colors.primary;
      highlight.setAlphaF(0.15);
      painter->fillRect(row.rect, highlight);
    }
    // Separators have no text; their line is a widget that addSeparator() places over the row.
    if (row.text.isEmpty()) return;
    const QRect text = row.rect.adjusted(kSideMargin, 0, -kSideMargin, 0);
    // The painter is shared by the rows of the view, so the font and pen set here must not leak
    // into the next one.
    painter->save();
    painter->setFont(row.font);
    painter->setPen(!enabled ? colors.disabled : lit ? colors.accentText : colors.primaryText);
    painter->drawText(text, int(QStyle::visualAlignment(row.direction, Qt::AlignLeft | Qt::AlignVCenter)),
                      row.fontMetrics.elidedText(row.text, Qt::ElideRight, text.width()));
    painter->restore();
  }
};

}  // namespace

ScrollingMenu::ScrollingMenu(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint) {
  const AppColors& colors = AppTheme::shared().colors;
  setObjectName(QStringLiteral("scrolling-menu"));
  setStyleSheet(
      QStringLiteral("#scrolling-menu { background-color: %1; border: 1px solid %2; border-radius: 6px; }"
                     "QListWidget { background: transparent; border: none; outline: none; }")
          .arg(cssColor(colors.surface), cssColor(colors.divider)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, kPadding, 1, kPadding);
  m_list = new QListWidget(this);
  // Read as a menu of entries that can be pressed, separators as such.
  auto* accessible = new AccessibleRows(m_list, QAccessible::PopupMenu, QAccessible::MenuItem);
  accessible->roleOf = [this](int row) {
    const QListWidgetItem* item = m_list->item(row);
    return item && item->data(kActionRole).isNull() ? QAccessible::Separator : QAccessible::MenuItem;
  };
  accessible->actionsOf = [this](int row) {
    const QListWidgetItem* item = m_list->item(row);
    return item && !item->data(kActionRole).isNull() ? QStringList{QAccessibleActionInterface::pressAction()}
                                                     : QStringList();
  };
  // Goes through choose() like a click, so disabled entries and separators are refused here as
  // well.
  accessible->doAction = [this](int row, const QString&) { choose(m_list->item(row)); };
  m_list->setObjectName(QStringLiteral("scrolling-menu-list"));
  m_list->setAccessibleName(QStringLiteral("menu"));
  // Scrolls by wheel and keys; the bar itself is never shown.
  m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_list->setTextElideMode(Qt::ElideRight);
  // Without tracking, itemEntered would come only while a button is held, and the highlight would
  // not follow the pointer.
  m_list->setMouseTracking(true);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A view does not own its delegate; the parent given here sees to its deletion.
  m_list->setItemDelegate(new ScrollingMenuRowPainter(m_list));
  // The list holds the focus while the menu is open, so keys arrive there and not at this frame.
  m_list->installEventFilter(this);
  column->addWidget(m_list);
  // A click chooses the entry it released over; Enter, Return and Space the
  // current one (see eventFilter; the view's own activation can also come
  // with a click, which would choose twice).
  connect(m_list, &QListWidget::itemClicked, this, &ScrollingMenu::choose);
  // The entry under the pointer is the current one, as in a menu.
  connect(m_list, &QListWidget::itemEntered, m_list, [this](QListWidgetItem* item) {
    // Disabled entries and separators are not selectable, so passing over them leaves the current
    // entry as it was.
    if (item->flags() & Qt::ItemIsSelectable) m_list->setCurrentItem(item);
  });
}

QAction* ScrollingMenu::addAction(const QString& text) {
  auto* action = new QAction(text, this);
  QWidget::addAction(action);
  auto* item = new QListWidgetItem(text, m_list);
  // Stored as QObject*, the exact type choose() asks the variant for; reading it back as another
  // type would give null.
  item->setData(kActionRole, QVariant::fromValue(static_cast<QObject*>(action)));
  // Only the height matters here: contentHeight() adds these up, and popup() measures the width
  // from the texts.
  item->setSizeHint(QSize(0, kRowHeight));
  // The entry follows its action's text and state.
  connect(action, &QAction::changed, m_list, [item, action] {
    item->setText(action->text());
    item->setFlags(action->isEnabled() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags);
  });
  return action;
}

void ScrollingMenu::addSeparator() {
  auto* action = new QAction(this);
  action->setSeparator(true);
  QWidget::addAction(action);
  auto* item = new QListWidgetItem(m_list);
  // Without flags the row can be neither selected nor chosen.
  item->setFlags(Qt::NoItemFlags);
  item->setSizeHint(QSize(0, kSeparatorHeight));
  auto* line = new QFrame(m_list);
  line->setFixedHeight(kSeparatorHeight);
  line->setStyleSheet(QStringLiteral("background: transparent; border: none; border-top: 1px solid %1;"
                                     " margin-top: 4px;")
                          .arg(cssColor(AppTheme::shared().colors.divider)));
  m_list->setItemWidget(item, line);
}

int ScrollingMenu::contentHeight() const {
  int rows = 0;
  // Uses the size hints given when the entries were added, so the height is known before the list
  // is first laid out.
  for (int i = 0; i < m_list->count(); ++i) rows += m_list->item(i)->sizeHint().height();
  return rows + 2 * kPadding;
}

void ScrollingMenu::popup(const QPoint& globalTopLeft) {
  // A window does not take its owner's direction by itself.
  if (const QWidget* owner = parentWidget()) setLayoutDirection(owner->layoutDirection());
  const QFontMetrics metrics(m_list->font());
  int widest = 0;
  for (int i = 0; i < m_list->count(); ++i)
    widest = qMax(widest, metrics.horizontalAdvance(m_list->item(i)->text()));
  // The room below: down to the window's bottom, else the screen's.
  QRect room;
  if (const QWidget* owner = parentWidget()) room = owner->window()->geometry();
  if (room.isEmpty()) {
    const QScreen* screen = QGuiApplication::screenAt(globalTopLeft);
    // screenAt() gives null for a point that lies on no screen; the primary screen stands in then.
    room = (screen ? screen : QGuiApplication::primaryScreen())->availableGeometry();
  }
  const int below = room.bottom() - globalTopLeft.y() - kPadding;
  const int minimum = kRowHeight * 3 + 2 * kPadding;
  // The content's height if it fits, else the room below, but not less than three rows. With a
  // content of 400 and a minimum of 120, room for 250 gives 250 and room for 60 gives 120, before
  // the 2 added at the end. The rest is reached by scrolling.
  const int height = qMin(contentHeight(), qMax(minimum, below)) + 2;
  resize(widest + 2 * kSideMargin + 8, height);
  move(globalTopLeft);
  show();
  // The keys handled in eventFilter() reach the menu only while the list has the focus.
  m_list->setFocus(Qt::PopupFocusReason);
}

bool ScrollingMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_list && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Escape) {
      close();
      return true;
    }
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
      choose(m_list->currentItem());
      // Reporting the key as handled keeps the list from acting on it as well.
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void ScrollingMenu::choose(QListWidgetItem* item) {
  // Covers a key press with no current entry, and separators, which carry no flags.
  if (item == nullptr || !(item->flags() & Qt::ItemIsEnabled)) return;
  auto* action = qobject_cast<QAction*>(item->data(kActionRole).value<QObject*>());
  if (action == nullptr || !action->isEnabled()) return;
  // The menu closes first, so whatever the action opens does not appear while this popup still
  // holds the input.
  close();
  action->trigger();
}

}  // namespace zelk
