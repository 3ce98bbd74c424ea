/*
 * Builds a tree of accessibility interfaces over an item view: the list at the top, its rows
 * below, and under each row its painted buttons followed by an open popup. Qt asks the factory for
 * the view's interface, and the factory answers only when the view has an AccessibleRows child.
 * The list then fetches rows, and rows fetch buttons, through that shared object, which creates
 * each interface on first request and remembers its id. Rows and buttons store just their numbers
 * and read the model and the owner's callbacks anew on each query, so a kept interface reports
 * present state or turns invalid.
 */
#include "ui/widgets/accessible_rows.h"

#include <optional>

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>

namespace zelk {
namespace {

// Looks the row up under the view's root index, as rowCount() does, so a row number means the same
// in both. A null view or one without a model gives an invalid index, which text(), rect() and
// state() of a row test for.
QModelIndex rowIndexOf(const QAbstractItemView* view, int row) {
  return view && view->model() ? view->model()->index(row, 0, view->rootIndex()) : QModelIndex();
}

// A rectangle of the viewport on the screen.
QRect onScreen(const QAbstractItemView* view, const QRect& rect) {
  // Without this an empty rectangle would come back with a real screen position. Otherwise only
  // the corner moves: with the viewport at (100, 200) on the screen, a 30x40 rectangle at (10, 20)
  // becomes 30x40 at (110, 220).
  if (rect.isEmpty()) return {};
  return QRect(view->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

// One painted button of a row.
class AccessibleRowButton : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  AccessibleRowButton(AccessibleRows* rows, int row, int button)
      : m_rows(rows), m_row(row), m_button(button) {}

  int row() const { return m_row; }
  int button() const { return m_button; }

  bool isValid() const override { return current().has_value(); }
  QObject* object() const override { return nullptr; }
  // Goes through the row cache, so the button reports the same row interface that the list hands
  // out.
  QAccessibleInterface* parent() const override { return m_rows ? m_rows->rowInterface(m_row) : nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text kind) const override {
    const auto button = current();
    return button && kind == QAccessible::Name ? button->name : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const auto button = current();
    return button ? onScreen(m_rows->view(), button->rect) : QRect();
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    const auto button = current();
    if (!button) {
      state.invisible = true;
      return state;
    }
    // m_rows needs no test from here on: current() gives a button only while the owner is alive.
    state.disabled = !button->enabled;
    const QAbstractItemView* view = m_rows->view();
    state.invisible = !view->isVisible();
    // Both rectangles are in viewport coordinates. A partly visible button still intersects and
    // counts as on screen.
    state.offscreen = !view->viewport()->rect().intersects(button->rect);
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The result is a void pointer, so the cast must pick the action base itself: with two base
    // classes that part lies at another address than the object's start.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& name) override {
    // Fetched anew at the moment of the press, because a screen reader may still hold this
    // interface after the button was disabled or dropped from the row.
    const auto button = current();
    if (name == pressAction() && button && button->enabled && m_rows->pressButton)
      m_rows->pressButton(m_row, m_button);
  }

 private:
  // Asks the owner for the row's buttons and picks this one out, giving nothing when the owner is
  // gone, has no buttonsOf, or when the row or button number is now past the end. With 5 rows, an
  // interface for row 5 is already invalid. Only upper bounds are tested, so both numbers must not
  // be negative.
  std::optional<AccessibleRows::Button> current() const {
    if (!m_rows || !m_rows->buttonsOf || m_row >= m_rows->rowCount()) return std::nullopt;
    const QList<AccessibleRows::Button> buttons = m_rows->buttonsOf(m_row);
    if (m_button >= buttons.size()) return std::nullopt;
    return buttons[m_button];
  }

  // Becomes null when the owner is destroyed, which the methods test before using it.
  QPointer<AccessibleRows> m_rows;
  int m_row;
  int m_button;
};

// One row: its name and description from the model, its role, actions and
// buttons from the owner.
class AccessibleRow : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  AccessibleRow(AccessibleRows* rows, int row) : m_rows(rows), m_row(row) {}

  int row() const { return m_row; }

  bool isValid() const override { return m_rows && m_row < m_rows->rowCount(); }
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* parent() const override {
    return m_rows ? QAccessible::queryAccessibleInterface(m_rows->view()) : nullptr;
  }
  // Children are numbered with the buttons first and the popup last: with 3 buttons, 0 to 2 are
  // buttons and 3 is the popup if one is showing. childCount() and indexOfChild() follow the same
  // numbering and must change together with it.
  QAccessibleInterface* child(int index) const override {
    const int buttons = buttonCount();
    if (index >= 0 && index < buttons) return m_rows->buttonInterface(m_row, index);
    QWidget* open = popup();
    return index == buttons && open ? QAccessible::queryAccessibleInterface(open) : nullptr;
  }
  int childCount() const override { return buttonCount() + (popup() ? 1 : 0); }
  // The reverse of child(). A button interface knows its own row and number; the popup has an
  // interface of another class, so it is recognised by the widget behind it.
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto* button = dynamic_cast<const AccessibleRowButton*>(child);
    if (button) return button->row() == m_row && button->button() < buttonCount() ? button->button() : -1;
    QWidget* open = popup();
    return child && open && child->object() == open ? buttonCount() : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // The popup has the highest number, so it is tried last; where two buttons overlap, the lower
    // number wins.
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* button = child(i);
      if (button && button->rect().contains(x, y)) return button;
    }
    return nullptr;
  }
  QString text(QAccessible::Text kind) const override {
    const QModelIndex index = this->index();
    if (!index.isValid()) return {};
    if (kind == QAccessible::Name) {
      const QString text = index.data(Qt::AccessibleTextRole).toString();
      return text.isEmpty() ? index.data(Qt::DisplayRole).toString() : text;
    }
    if (kind == QAccessible::Description) return index.data(Qt::AccessibleDescriptionRole).toString();
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const QModelIndex index = this->index();
    return index.isValid() ? onScreen(m_rows->view(), m_rows->view()->visualRect(index)) : QRect();
  }
  QAccessible::Role role() const override { return m_rows ? m_rows->rowRole(m_row) : QAccessible::NoRole; }
  QAccessible::State state() const override {
    QAccessible::State state;
    const QModelIndex index = this->index();
    if (!index.isValid()) {
      state.invisible = true;
      return state;
    }
    const QAbstractItemView* view = m_rows->view();
    state.invisible = !view->isVisible();
    state.offscreen = !view->viewport()->rect().intersects(view->visualRect(index));
    state.disabled = !(index.flags() & Qt::ItemIsEnabled);
    state.focusable = !state.disabled;
    // The current index stays set while the focus is elsewhere, so the view must have the focus
    // too.
    state.focused = view->hasFocus() && view->currentIndex() == index;
    state.selectable = view->selectionMode() != QAbstractItemView::NoSelection && !state.disabled;
    // Selection is tested for the column 0 index only, the one that stands for the whole row.
    state.selected = view->selectionModel() && view->selectionModel()->isSelected(index);
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    return isValid() && m_rows->actionsOf ? m_rows->actionsOf(m_row) : QStringList();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& name) override {
    // Accepts only a name the row offers right now. An invalid row offers none, so m_rows is known
    // to be alive once the name was found.
    if (actionNames().contains(name) && m_rows->doAction) m_rows->doAction(m_row, name);
  }

 private:
  QModelIndex index() const { return m_rows ? rowIndexOf(m_rows->view(), m_row) : QModelIndex(); }
  int buttonCount() const {
    return isValid() && m_rows->buttonsOf ? int(m_rows->buttonsOf(m_row).size()) : 0;
  }
  // A popup the owner reports but that is not visible counts as none. Child count, lookup and
  // numbering go through here, so they agree on whether the extra child exists.
  QWidget* popup() const {
    if (!isValid() || !m_rows->popupOf) return nullptr;
    QWidget* open = m_rows->popupOf(m_row);
    return open && open->isVisible() ? open : nullptr;
  }

  QPointer<AccessibleRows> m_rows;
  int m_row;
};

// The view: its rows are its children, nothing else of its parts (viewport,
// scroll bars) is.
class AccessibleRowsList : public QAccessibleWidget {
 public:
  AccessibleRowsList(QAbstractItemView* view, AccessibleRows* rows)
      : QAccessibleWidget(view, rows->listRole()), m_rows(rows) {}

  int childCount() const override { return m_rows ? m_rows->rowCount() : 0; }
  QAccessibleInterface* child(int index) const override {
    return index >= 0 && index < childCount() ? m_rows->rowInterface(index) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto* row = dynamic_cast<const AccessibleRow*>(child);
    // A row interface kept from before the model shrank has no place in the list: with 5 rows
    // left, the one for row 7 gives -1.
    return row && row->row() < childCount() ? row->row() : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    if (!m_rows) return nullptr;
    const QAbstractItemView* view = m_rows->view();
    // Accessibility coordinates are screen coordinates, while indexAt() expects those of the
    // viewport.
    const QPoint inside = view->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view->indexAt(inside);
    // The point may hit another column; only the row number is used, so the whole width of a row
    // leads to the same interface.
    return index.isValid() ? m_rows->rowInterface(index.row()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    if (!m_rows || !m_rows->view()->hasFocus()) return nullptr;
    const QModelIndex current = m_rows->view()->currentIndex();
    return current.isValid() ? m_rows->rowInterface(current.row()) : nullptr;
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (m_rows) state.multiSelectable = m_rows->view()->selectionMode() == QAbstractItemView::MultiSelection;
    return state;
  }

 private:
  QPointer<AccessibleRows> m_rows;
};

// Returning null for other objects leaves them to the remaining factories, so ordinary widgets
// keep their usual interfaces.
QAccessibleInterface* accessibleRowsFactory(const QString&, QObject* object) {
  AccessibleRows* rows = AccessibleRows::of(object);
  return rows ? new AccessibleRowsList(rows->view(), rows) : nullptr;
}

}  // namespace

AccessibleRows::AccessibleRows(QAbstractItemView* view, QAccessible::Role listRole, QAccessible::Role rowRole)
    : QObject(view), m_listRole(listRole), m_rowRole(rowRole) {
  // A factory serves the whole process, so the static initialiser installs it once, with the first
  // instance. The comma expression merely gives the static a value.
  static const bool installed = (QAccessible::installFactory(&accessibleRowsFactory), true);
  Q_UNUSED(installed);
  // of() finds this object by this name, so it must be set before the view's interface is queried
  // below.
  setObjectName(QStringLiteral("accessible-rows"));
  // A view that sets its model in its constructor (QListWidget) has already
  // announced a model reset to an active screen reader, which made and kept
  // the toolkit's own interface: drop it, so the next query comes here.
  if (QAccessible::isActive()) {
    // Returns the interface already cached for the view or, if there is none, runs the factories.
    // In the second case the result is already an AccessibleRowsList, which the cast below
    // recognises and keeps.
    QAccessibleInterface* current = QAccessible::queryAccessibleInterface(view);
    if (current != nullptr && dynamic_cast<AccessibleRowsList*>(current) == nullptr)
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
  }
}

AccessibleRows::~AccessibleRows() {
  // Row and button interfaces return no object(), so Qt cannot tie their removal to the end of a
  // widget. They stay registered until deleted by id here.
  for (QAccessible::Id id : std::as_const(m_buttons)) QAccessible::deleteAccessibleInterface(id);
  for (QAccessible::Id id : std::as_const(m_rows)) QAccessible::deleteAccessibleInterface(id);
}

AccessibleRows* AccessibleRows::of(QObject* view) {
  // Filters out other widgets, and null, before their children are searched.
  if (qobject_cast<QAbstractItemView*>(view) == nullptr) return nullptr;
  return view->findChild<AccessibleRows*>(QStringLiteral("accessible-rows"), Qt::FindDirectChildrenOnly);
}

// The constructor takes an item view as the parent, so the cast holds as long as this object is
// not given another parent.
QAbstractItemView* AccessibleRows::view() const { return static_cast<QAbstractItemView*>(parent()); }

QAccessible::Role AccessibleRows::rowRole(int row) const { return roleOf ? roleOf(row) : m_rowRole; }

int AccessibleRows::rowCount() const {
  const QAbstractItemView* view = this->view();
  return view->model() ? view->model()->rowCount(view->rootIndex()) : 0;
}

// Interfaces belong to row numbers, not to model items: after an insertion or a sort, the one for
// row 3 speaks for whatever is now in row 3. Registering hands the new interface to Qt's cache;
// only its id is kept here, for later lookups and for the destructor.
QAccessibleInterface* AccessibleRows::rowInterface(int row) {
  auto found = m_rows.constFind(row);
  if (found != m_rows.constEnd()) return QAccessible::accessibleInterface(*found);
  auto* face = new AccessibleRow(this, row);
  m_rows.insert(row, QAccessible::registerAccessibleInterface(face));
  return face;
}

QAccessibleInterface* AccessibleRows::buttonInterface(int row, int button) {
  // The row sits above the low 8 bits and the button within them: row 3, button 2 gives 3 * 256 +
  // 2 = 770. Keys are distinct for button numbers 0 to 255.
  const qint64 key = (qint64(row) << 8) | qint64(button & 0xff);
  auto found = m_buttons.constFind(key);
  if (found != m_buttons.constEnd()) return QAccessible::accessibleInterface(*found);
  auto* face = new AccessibleRowButton(this, row, button);
  m_buttons.insert(key, QAccessible::registerAccessibleInterface(face));
  return face;
}

}  // namespace zelk
