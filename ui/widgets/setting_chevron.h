#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace zelk {

// The trailing view of a row that opens a further step: a muted 12 px label
// and, 4 px further, a small chevron pointing onwards; only as wide as needed.
class SettingChevron : public QWidget {
  Q_OBJECT
 public:
  explicit SettingChevron(const QString& label, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QString label() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refreshArrow();

  QLabel* m_label;
  QLabel* m_arrow;
};

}  // namespace zelk
