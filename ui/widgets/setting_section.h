#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace zelk {

// A card of settings: a small bold caption above its children (as a rule
// SettingRows), with a thin divider between two consecutive children and none
// before the first or after the last.
class SettingSection : public QWidget {
  Q_OBJECT
 public:
  explicit SettingSection(const QString& title, const QList<QWidget*>& children = {},
                          QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  void addChild(QWidget* child);
  // Shows or hides a child together with the divider above it.
  void setChildVisible(QWidget* child, bool visible);
  QList<QWidget*> children() const { return m_children; }
  int dividerCount() const { return int(m_dividers.size()); }

 private:
  QLabel* m_title;
  QFrame* m_card;
  QVBoxLayout* m_column;
  QList<QWidget*> m_children;
  QList<QFrame*> m_dividers;
};

}  // namespace zelk
