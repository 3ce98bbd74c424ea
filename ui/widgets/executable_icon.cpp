/*
 * Shows an image file as a rounded square icon, or a glyph on a dark tile when there is no usable
 * image. The file is read once per setIconPath(); painting uses the image held in memory.
 */
#include "ui/widgets/executable_icon.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

namespace zelk {

namespace {
// Outline "apps" glyph of the Material Icons font.
constexpr char32_t kAppGlyph = 0xE5C3;
// Icons are small; a larger file is no icon of ours.
constexpr qint64 kMaxIconBytes = 4 * 1024 * 1024;
}  // namespace

ExecutableIcon::ExecutableIcon(const QString& iconPath, double size, QWidget* parent)
    : QWidget(parent), m_size(size) {
  setFixedSize(sizeHint());
  setIconPath(iconPath);
}

void ExecutableIcon::setIconPath(const QString& iconPath) {
  m_image = loadImage(iconPath);
  update();
}

// An empty path, a missing or oversized file and undecodable data all end in a null image, which
// paint() takes as the cue for the glyph.
QImage ExecutableIcon::loadImage(const QString& iconPath) {
  QImage image;
  const QString path = iconPath.trimmed();
  if (!path.isEmpty()) {
    // Only regular files: opening a FIFO for reading would wait for a writer.
    const QFileInfo info(path);
    QFile file(path);
    // The size can change after the check, so the read itself is bounded too.
    if (info.isFile() && info.size() <= kMaxIconBytes && file.open(QIODevice::ReadOnly))
      image.loadFromData(file.read(kMaxIconBytes + 1));
  }
  return image;
}

QSize ExecutableIcon::sizeHint() const {
  const int edge = qRound(m_size);
  return {edge, edge};
}

void ExecutableIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(0, 0, m_size, m_size), m_image);
}

void ExecutableIcon::paint(QPainter& painter, const QRectF& square, const QImage& image) {
  // Save and restore keep the clip, hints, font and pen from leaking into the caller's painter.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const double size = square.width();
  QPainterPath clip;
  clip.addRoundedRect(square, size * 0.18, size * 0.18);
  painter.setClipPath(clip, Qt::IntersectClip);
  if (!image.isNull()) {
    painter.drawImage(square, image);
  } else {
    painter.fillRect(square, QColor(0x2A, 0x2E, 0x36));
    QFont font(QStringLiteral("Material Icons"));
    // A pixel size must be above zero, hence the floor of 1; an edge of 24 gives 15.
    font.setPixelSize(qMax(1, qRound(size * 0.64)));
    painter.setFont(font);
    painter.setPen(QColor(0x9A, 0xA0, 0xA6));
    painter.drawText(square, Qt::AlignCenter, QString::fromUcs4(&kAppGlyph, 1));
  }
  painter.restore();
}

}  // namespace zelk
