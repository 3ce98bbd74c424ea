#pragma once

#include <functional>

#include <QAccessible>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

class QAbstractItemView;

namespace zelk {

// What a screen reader is told of the rows of an item view that paints its
// rows itself: each row's role and actions, and the buttons painted on it as
// push buttons of their own. The toolkit's item view offers every row only as
// a list item that can be toggled, so a painted button or a menu entry would
// be invisible or could not be pressed.
//
// Create it as the view's child right after the view; an interface the
// toolkit already made for the view is dropped then.
// Rows are the view's model rows of column 0; names come from the model's
// accessible text (else display) role, descriptions from its accessible
// description role.
class AccessibleRows : public QObject {
  Q_OBJECT
 public:
  struct Button {
    QString name;
    QRect rect;  // in the viewport's coordinates
    bool enabled = true;
  };

  AccessibleRows(QAbstractItemView* view, QAccessible::Role listRole, QAccessible::Role rowRole);
  ~AccessibleRows() override;

  // Each optional.
  std::function<QAccessible::Role(int row)> roleOf;
  std::function<QStringList(int row)> actionsOf;
  std::function<void(int row, const QString& action)> doAction;
  std::function<QList<Button>(int row)> buttonsOf;
  std::function<void(int row, int button)> pressButton;
  // The popup (a menu) open from the row, if any: the row's last child while
  // it shows. The toolkit lists no popup among the application's windows,
  // so a screen reader walking the windows would never reach it.
  std::function<QWidget*(int row)> popupOf;

  QAbstractItemView* view() const;
  QAccessible::Role listRole() const { return m_listRole; }
  QAccessible::Role rowRole(int row) const;
  int rowCount() const;

  // The interfaces of a row and of a row's button, made once and kept until
  // the view goes (a screen reader holds on to them by id).
  QAccessibleInterface* rowInterface(int row);
  QAccessibleInterface* buttonInterface(int row, int button);

  // The view's own interface when it carries these rows.
  static AccessibleRows* of(QObject* view);

 private:
  QAccessible::Role m_listRole;
  QAccessible::Role m_rowRole;
  QHash<int, QAccessible::Id> m_rows;
  QHash<qint64, QAccessible::Id> m_buttons;
};

}  // namespace zelk
