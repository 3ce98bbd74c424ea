#pragma once

// QR pictures for the QR import tests and the benchmark, drawn from codes that
// libqrencode makes, and encoded in the file formats users pick.
#include <string>

#include <QByteArray>
#include <QColor>
#include <QImage>

namespace zelk::qrfixture {

// The code of `text`, `module` pixels a module, with a four-module quiet zone.
QImage code(const std::string& text, int module = 6, QColor dark = Qt::black, QColor light = Qt::white);

// `picture` drawn at (x, y) onto a `size` canvas filled with `ground`.
QImage onCanvas(const QImage& picture, QSize size, int x, int y, QColor ground = Qt::white);

// Bytes of the image in a format Qt writes ("PNG", "JPG", "WEBP", "BMP").
QByteArray encoded(const QImage& image, const char* format, int quality = 90);

// A GIF (Qt writes none): two-colour frames, black where the frame is dark.
// More than one frame makes it animated; readers take the first.
QByteArray gif(const QList<QImage>& frames);

// A JPEG carrying an Exif orientation tag (1-8) in an APP1 segment.
QByteArray jpegWithOrientation(const QImage& stored, int orientation);

// A PNG whose header claims `width` × `height` and whose data is a stub.
QByteArray pngHeaderOnly(quint32 width, quint32 height);

}  // namespace zelk::qrfixture
