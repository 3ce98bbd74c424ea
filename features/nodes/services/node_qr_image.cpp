#include "features/nodes/services/node_qr_image.h"

#include <mutex>
#include <new>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QFuture>
#include <QImage>
#include <QImageReader>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "core/base/worker_delivery.h"
#include "core/text/format_error.h"
#include "core/text/uri_reader.h"
#include "features/nodes/services/node_link_parser.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
// zxing-cpp's Error.h defines these as macros; they would shadow our FormatError.
#undef FormatError
#undef ChecksumError
#undef UnsupportedError

namespace zelk {
namespace {

// Images that need more than this to decode are refused; a picture of a QR
// code never comes near it, a decompression bomb does.
constexpr int kAllocationLimitMb = 256;
// Large photos are tried at this longer side first, which bounds the time of
// the first attempts; full size stays the last resort for small, dense codes.
constexpr int kCandidateSide = 1600;

[[noreturn]] void fail(NodeQrImageFailure failure) { throw NodeQrImageException::of(failure); }

QImage decodeImage(const QByteArray& bytes) {
  static std::once_flag limitSet;
  std::call_once(limitSet, [] { QImageReader::setAllocationLimit(kAllocationLimitMb); });
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  QImage image;
  if (!reader.read(&image) || image.isNull()) fail(NodeQrImageFailure::invalidImage);
  return image;
}

// Composites the image over white, so transparent areas read as white.
QImage flattenOnWhite(QImage image) {
  if (!image.hasAlphaChannel()) {
    image.convertTo(QImage::Format_RGB32);
    return image;
  }
  image.convertTo(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = line[x];
      const int under = 255 - qAlpha(p);  // premultiplied: colour + white × (1 − alpha)
      line[x] = qRgb(qRed(p) + under, qGreen(p) + under, qBlue(p) + under);
    }
  }
  image.reinterpretAsFormat(QImage::Format_RGB32);
  return image;
}

int roundedScale(int side, int longer) {
  // side × 1600 / longer, rounded to the nearest whole number, halves up; a
  // sliver of a picture keeps one row rather than none.
  return std::max(1, static_cast<int>((2LL * side * kCandidateSide + longer) / (2LL * longer)));
}

std::vector<std::uint8_t> luminance(const QImage& image) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width()) *
                                static_cast<std::size_t>(image.height()));
  std::size_t i = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = line[x] & 0xFFFFFF;  // 0xRRGGBB
      out[i++] = static_cast<std::uint8_t>((qRed(p) + 2 * qGreen(p) + qBlue(p)) / 4);
    }
  }
  return out;
}

// The four attempts on one candidate: normal and inverted (light codes on a
// dark ground), each with the local-average and the global-histogram
// binarizer. zxing-cpp 1.4 cannot invert by itself, so the luminance is
// inverted here. A result that is not valid means "not found" and the next
// attempt runs; exceptions of the library end the decoding.
std::optional<std::string> readCandidate(const QImage& image) {
  std::vector<std::uint8_t> lum = luminance(image);
  for (const bool inverted : {false, true}) {
    if (inverted)
      for (auto& l : lum) l = static_cast<std::uint8_t>(255 - l);
    for (const ZXing::Binarizer binarizer :
         {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram}) {
      ZXing::DecodeHints hints;
      hints.setFormats(ZXing::BarcodeFormat::QRCode);
      hints.setTryHarder(true);
      hints.setBinarizer(binarizer);
      const ZXing::ImageView view(lum.data(), image.width(), image.height(), ZXing::ImageFormat::Lum);
      const ZXing::Result result = ZXing::ReadBarcode(view, hints);
      if (result.isValid()) return result.text();
    }
  }
  return std::nullopt;
}

// Names the pooled thread for debuggers while it decodes.
class ThreadLabel {
 public:
  ThreadLabel() : m_old(QThread::currentThread()->objectName()) {
    QThread::currentThread()->setObjectName(QStringLiteral("node-qr-image"));
  }
  ~ThreadLabel() { QThread::currentThread()->setObjectName(m_old); }

 private:
  QString m_old;
};

struct Outcome {
  QString text;
  std::exception_ptr error;
};

}  // namespace

NodeQrImageException::NodeQrImageException(NodeQrImageFailure failure)
    : std::runtime_error(failure == NodeQrImageFailure::invalidImage ? "NodeQrImageException: invalidImage"
                         : failure == NodeQrImageFailure::noQrCode   ? "NodeQrImageException: noQrCode"
                                                                     : "NodeQrImageException: invalidLink"),
      m_failure(failure) {}

const NodeQrImageException& NodeQrImageException::of(NodeQrImageFailure failure) {
  static const NodeQrImageException kInvalidImage(NodeQrImageFailure::invalidImage);
  static const NodeQrImageException kNoQrCode(NodeQrImageFailure::noQrCode);
  static const NodeQrImageException kInvalidLink(NodeQrImageFailure::invalidLink);
  switch (failure) {
    case NodeQrImageFailure::invalidImage:
      return kInvalidImage;
    case NodeQrImageFailure::noQrCode:
      return kNoQrCode;
    case NodeQrImageFailure::invalidLink:
      break;
  }
  return kInvalidLink;
}

void checkNodeQrText(const QString& text) {
  QList<ParsedNodeLink> links;
  try {
    links = NodeLinkParser::parseImport(text);
  } catch (const FormatError&) {
    fail(NodeQrImageFailure::invalidLink);
  }
  for (const ParsedNodeLink& link : links) {
    const std::string raw = link.link.toStdString();
    UriParts uri;
    try {
      uri = UriReader::read(raw);
    } catch (const FormatError&) {
      continue;  // not a URI: nothing to check here
    }
    if (uri.scheme != "http" && uri.scheme != "https") continue;
    // A web page's address is no proxy: a proxy link names its port and no page.
    if (!uri.port || !(uri.path.empty() || uri.path == "/")) fail(NodeQrImageFailure::invalidLink);
  }
}

QString decodeNodeQrImageNow(const QByteArray& bytes, const std::function<void(QSize)>& onCandidate) {
  QImage full = flattenOnWhite(decodeImage(bytes));
  // Qt reports a failed allocation as a null image; it must not reach the reader.
  if (full.isNull()) throw std::bad_alloc();
  std::vector<QImage> candidates;
  const int longer = std::max(full.width(), full.height());
  if (longer > kCandidateSide) {
    QImage reduced = full.scaled(roundedScale(full.width(), longer), roundedScale(full.height(), longer),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (reduced.isNull()) throw std::bad_alloc();
    candidates.push_back(std::move(reduced));
  }
  candidates.push_back(std::move(full));
  for (QImage& candidate : candidates) {
    if (onCandidate) onCandidate(candidate.size());
    const std::optional<std::string> text = readCandidate(candidate);
    candidate = QImage();  // give the memory back before the next, larger candidate
    if (text) {
      const QString trimmed = QString::fromStdString(*text).trimmed();
      checkNodeQrText(trimmed);
      return trimmed;
    }
  }
  fail(NodeQrImageFailure::noQrCode);
}

SharedResult<QString> decodeNodeQrImage(const QByteArray& bytes) {
  SharedResult<QString> result;
  // A deep copy: the worker shares no memory with the caller.
  QByteArray copy(bytes.constData(), bytes.size());
  QFuture<Outcome> future = QtConcurrent::run([copy = std::move(copy)]() {
    const ThreadLabel label;
    Outcome outcome;
    try {
      outcome.text = decodeNodeQrImageNow(copy);
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  });
  deliverOnEventLoop(future, QCoreApplication::instance(), [result](const Outcome& outcome) mutable {
    if (outcome.error) {
      result.fail(outcome.error);
    } else {
      result.complete(outcome.text);
    }
  });
  return result;
}

}  // namespace zelk
