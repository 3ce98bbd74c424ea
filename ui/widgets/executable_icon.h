#pragma once

#include <QImage>
#include <QPainter>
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

  // The decoded icon file, or a null image when there is none; for views that
  // paint many icons themselves.
  static QImage loadImage(const QString& iconPath);
  // Paints `image` (or the fallback tile when it is null) into `square`.
  static void paint(QPainter& painter, const QRectF& square, const QImage& image);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double m_size;
  QImage m_image;
};

}  // namespace zelk
