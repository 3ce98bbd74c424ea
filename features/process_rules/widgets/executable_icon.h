#pragma once

#include <QImage>
#include <QWidget>

namespace zelk {

// An executable's cached PNG icon in a square with rounded corners, or a
// dark tile with a grey application glyph when there is none or it cannot be
// decoded. Never fails.
class ExecutableIcon final : public QWidget {
  Q_OBJECT
 public:
  ExecutableIcon(const QString& iconPath, double size, QWidget* parent = nullptr);
  void setIconPath(const QString& iconPath);
  bool showsFallback() const { return m_image.isNull(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double m_size;
  QImage m_image;
};

}  // namespace zelk
