#include "tests/features/nodes/support/qr_fixtures.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>

#include <qrencode.h>
#include <zlib.h>

namespace zelk::qrfixture {

QImage code(const std::string& text, int module, QColor dark, QColor light) {
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  const int quiet = 4;
  const int side = (qr->width + 2 * quiet) * module;
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(light);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      for (int dy = 0; dy < module; ++dy)
        for (int dx = 0; dx < module; ++dx)
          image.setPixelColor((x + quiet) * module + dx, (y + quiet) * module + dy, dark);
    }
  }
  QRcode_free(qr);
  return image;
}

QImage onCanvas(const QImage& picture, QSize size, int x, int y, QColor ground) {
  QImage canvas(size, QImage::Format_RGB32);
  canvas.fill(ground);
  QPainter painter(&canvas);
  painter.drawImage(x, y, picture);
  painter.end();
  return canvas;
}

QByteArray encoded(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  if (!writer.write(image)) return {};
  return bytes;
}

namespace {

void put16(QByteArray& out, int v) {
  out.append(char(v & 0xFF));
  out.append(char((v >> 8) & 0xFF));
}

// LZW data of 1-bit indices written without compression: a clear code before
// every two indices keeps the code width at 3 bits (minimum code size 2).
QByteArray lzwUncompressed(const QImage& frame) {
  QByteArray codes;
  quint32 acc = 0;
  int bits = 0;
  const auto push = [&](int code) {
    acc |= quint32(code) << bits;
    bits += 3;
    while (bits >= 8) {
      codes.append(char(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  int sinceClear = 0;
  push(4);
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      if (sinceClear == 2) {
        push(4);
        sinceClear = 0;
      }
      push(qGray(frame.pixel(x, y)) < 128 ? 1 : 0);
      ++sinceClear;
    }
  }
  push(5);
  if (bits > 0) codes.append(char(acc & 0xFF));
  QByteArray blocks;
  blocks.append(char(2));  // minimum code size
  for (qsizetype i = 0; i < codes.size(); i += 255) {
    const QByteArray piece = codes.mid(i, 255);
    blocks.append(char(piece.size()));
    blocks.append(piece);
  }
  blocks.append(char(0));
  return blocks;
}

}  // namespace

QByteArray gif(const QList<QImage>& frames) {
  QByteArray out("GIF89a");
  const QSize size = frames.first().size();
  put16(out, size.width());
  put16(out, size.height());
  out.append(char(0x80));  // global colour table of 2 entries
  out.append(char(0));
  out.append(char(0));
  out.append(QByteArray("\xFF\xFF\xFF\x00\x00\x00", 6));  // 0 white, 1 black
  if (frames.size() > 1) out.append(QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
  for (const QImage& frame : frames) {
    out.append(QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8));  // 100 ms a frame
    out.append(char(0x2C));
    put16(out, 0);
    put16(out, 0);
    put16(out, frame.width());
    put16(out, frame.height());
    out.append(char(0));
    out.append(lzwUncompressed(frame));
  }
  out.append(char(0x3B));
  return out;
}

QByteArray jpegWithOrientation(const QImage& stored, int orientation) {
  const QByteArray jpeg = encoded(stored, "JPG");
  // Exif APP1: "Exif\0\0", a big-endian TIFF header and one IFD with the tag 0x0112.
  QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
  tiff.append(QByteArray("\x00\x01", 2));                          // one entry
  tiff.append(QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8));  // orientation, SHORT, count 1
  tiff.append(char(0));
  tiff.append(char(orientation));
  tiff.append(QByteArray("\x00\x00", 2));
  tiff.append(QByteArray("\x00\x00\x00\x00", 4));  // no next IFD
  QByteArray app1("Exif\x00\x00", 6);
  app1.append(tiff);
  QByteArray segment("\xFF\xE1", 2);
  const int length = int(app1.size()) + 2;
  segment.append(char(length >> 8));
  segment.append(char(length & 0xFF));
  segment.append(app1);
  return jpeg.left(2) + segment + jpeg.mid(2);
}

namespace {

QByteArray chunk(const char* type, const QByteArray& data) {
  QByteArray out;
  quint32 length = qToBigEndian(quint32(data.size()));
  out.append(reinterpret_cast<const char*>(&length), 4);
  QByteArray body(type, 4);
  body.append(data);
  out.append(body);
  quint32 crc =
      qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return out;
}

}  // namespace

QByteArray pngHeaderOnly(quint32 width, quint32 height) {
  QByteArray header;
  const quint32 w = qToBigEndian(width);
  const quint32 h = qToBigEndian(height);
  header.append(reinterpret_cast<const char*>(&w), 4);
  header.append(reinterpret_cast<const char*>(&h), 4);
  header.append(QByteArray("\x08\x06\x00\x00\x00", 5));       // 8-bit RGBA
  QByteArray idat = QByteArray::fromHex("789c030000000001");  // an empty zlib stream
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat) + chunk("IEND", {});
}

}  // namespace zelk::qrfixture
