#pragma once

#include <functional>
#include <stdexcept>

#include <QByteArray>
#include <QSize>
#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

enum class NodeQrImageFailure {
  invalidImage,  // the bytes are no image the decoder knows (or too large to decode)
  noQrCode,      // no attempt read a QR code
  invalidLink,   // a code was read, but its text is no import text of share links
};

// One failure of a QR image import; the node screens show one message per value.
class NodeQrImageException : public std::runtime_error {
 public:
  NodeQrImageFailure failure() const { return m_failure; }

  // The shared instance of each value.
  static const NodeQrImageException& of(NodeQrImageFailure failure);

 private:
  explicit NodeQrImageException(NodeQrImageFailure failure);
  NodeQrImageFailure m_failure;
};

// Finds a QR code in an image file's bytes and returns its text, trimmed, once
// it reads as an import text of share links. Decoding runs on a worker thread
// with its own copy of the bytes; the result completes on the event loop with
// the text, a NodeQrImageException, or any other error of the image or QR
// libraries unchanged.
SharedResult<QString> decodeNodeQrImage(const QByteArray& bytes);

// The worker's steps, run on the calling thread (for tests and benchmarks).
// `onCandidate` sees the size of each image tried, before its attempts.
QString decodeNodeQrImageNow(const QByteArray& bytes, const std::function<void(QSize)>& onCandidate = {});

// The check of a code's text: every non-empty line a share link, and an http
// or https link only with an explicit port and no path. Throws invalidLink.
void checkNodeQrText(const QString& text);

}  // namespace zelk
