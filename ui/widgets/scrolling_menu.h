#pragma once

#include <QFrame>
#include <QPoint>

class QAction;
class QListWidget;
class QListWidgetItem;

namespace zelk {

// A drop-down menu that stays one column however long it is. The toolkit's
// own menu splits a list taller than the screen into columns; this one keeps
// a single column as tall as the room below its place in the window allows
// and scrolls the rest (wheel, keys) without showing a scrollbar.
//
// Entries are QActions of this widget (actions() lists them in order);
// choosing one closes the menu and triggers its action.
class ScrollingMenu : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 28;
  static constexpr int kSeparatorHeight = 9;
  static constexpr int kPadding = 4;  // above and below the rows

  explicit ScrollingMenu(QWidget* parent);

  QAction* addAction(const QString& text);
  void addSeparator();

  // Shows the menu with its top-left corner at `globalTopLeft`, no taller
  // than the room down to the bottom of the parent's window (or screen).
  void popup(const QPoint& globalTopLeft);

  // The height all entries would take, without the limit.
  int contentHeight() const;
  QListWidget* list() const { return m_list; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose(QListWidgetItem* item);

  QListWidget* m_list;
};

}  // namespace zelk
