/*
 * Draws QR codes, encodes them as image files and checks what the decoder reads from them.
 * Decoding is tested in three parts: reading pictures of many formats, the sizes at which a
 * picture is tried, and the check that the text consists of proxy links. A failure arrives as an
 * exception with a kind, which a helper turns into a value so that tables can compare it. The
 * final test covers the variant that decodes on another thread and delivers through the event
 * loop.
 */
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include "features/nodes/services/node_qr_image.h"
#include "tests/features/nodes/support/qr_fixtures.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using F = NodeQrImageFailure;
namespace fx = qrfixture;

const std::string kLink = "trojan://secret@192.0.2.1:443?sni=t.example#QR%20node";

// An empty result means success. The text is written just in that case, while candidates receives
// each size as it is tried, so it is also filled when no code is found. Other exception types pass
// through and fail the test.
std::optional<F> failureOf(const QByteArray& bytes, QString* text = nullptr,
                           std::vector<QSize>* candidates = nullptr) {
  try {
    const QString read = decodeNodeQrImageNow(bytes, [&](QSize size) {
      if (candidates) candidates->push_back(size);
    });
    if (text) *text = read;
    return std::nullopt;
  } catch (const NodeQrImageException& error) {
    return error.failure();
  }
}

// Every picture a user may offer reads to the code's text: each file type;
// a transparent ground (transparent pixels are black with alpha 0: without
// compositing on white the dark code would sit on black and not read); a
// white code on black (through the inverted source); a photo stored on its
// side, read as its EXIF orientation stands it.
TEST(NodeQrImage, ReadsTheCodeOfEveryOfferedPicture) {
  const QImage code = fx::code(kLink);
  const QImage opaque = code.convertToFormat(QImage::Format_RGB32);
  // Stored 600 × 400 with orientation 6 (turned 90°): the picture stands 400 × 600.
  const QImage onItsSide = fx::onCanvas(fx::code(kLink, 5), QSize(600, 400), 20, 20);
  const struct {
    const char* name;
    QByteArray bytes;
    // Left empty, the sizes are not checked; the EXIF row needs them to prove that the picture was
    // turned before reading.
    std::optional<std::vector<QSize>> tried;
  } rows[] = {
      {"png", fx::encoded(code, "PNG"), {}},
      {"jpg", fx::encoded(opaque, "JPG"), {}},
      {"webp", fx::encoded(opaque, "WEBP"), {}},
      {"bmp", fx::encoded(opaque, "BMP"), {}},
      {"gif", fx::gif({opaque}), {}},
      {"animated gif, code in the first frame",
       fx::gif({opaque, QImage(opaque.size(), QImage::Format_RGB32)}),
       {}},
      {"16-bit png", fx::encoded(code.convertToFormat(QImage::Format_RGBA64), "PNG"), {}},
      {"16-bit grey png", fx::encoded(code.convertToFormat(QImage::Format_Grayscale16), "PNG"), {}},
      {"transparent ground", fx::encoded(fx::code(kLink, 6, Qt::black, QColor(0, 0, 0, 0)), "PNG"), {}},
      {"white code on black",
       fx::encoded(fx::code(kLink, 6, Qt::white, Qt::black).convertToFormat(QImage::Format_RGB32), "PNG"),
       {}},
      {"EXIF orientation", fx::jpegWithOrientation(onItsSide, 6), std::vector<QSize>{QSize(400, 600)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An encoder that wrote nothing would otherwise look like a decoding failure.
    ASSERT_FALSE(row.bytes.isEmpty());
    QString text;
    std::vector<QSize> tried;
    EXPECT_EQ(failureOf(row.bytes, &text, &tried), std::nullopt);
    EXPECT_EQ(text.toStdString(), kLink);
    if (row.tried) {
      EXPECT_EQ(tried, *row.tried);
    }
  }
}

TEST(NodeQrImage, LargePicturesAreTriedAt1600PixelsFirst) {
  const QImage big = fx::code(kLink, 14);
  // The longer side is brought down to 1600 and the other follows, rounded: 1000 × 1600 / 1700
  // gives 941, and 3 × 1600 / 3200 = 1.5 gives 2. One row scaled by 0.4 would round to nothing, so
  // at least one is kept. The full size is tried when the small one has no code; a picture of 1600
  // or less is tried once.
  const struct {
    const char* name;
    QSize size;
    bool withCode;
    std::vector<QSize> tried;
    std::optional<F> failure;
  } rows[] = {
      {"4000 × 3000 reads at 1600 × 1200", QSize(4000, 3000), true, {QSize(1600, 1200)}, std::nullopt},
      {"without a code the full size follows",
       QSize(1700, 1000),
       false,
       {QSize(1600, 941), QSize(1700, 1000)},
       F::noQrCode},
      {"1600 × 1200 only at full size", QSize(1600, 1200), false, {QSize(1600, 1200)}, F::noQrCode},
      {"halves round up", QSize(3200, 3), false, {QSize(1600, 2), QSize(3200, 3)}, F::noQrCode},
      {"a sliver keeps one row", QSize(4000, 1), false, {QSize(1600, 1), QSize(4000, 1)}, F::noQrCode},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a code the canvas stays blank, so each size in the row gets its turn.
    const QImage picture =
        row.withCode ? fx::onCanvas(big, row.size, 1200, 800) : fx::onCanvas(QImage(), row.size, 0, 0);
    std::vector<QSize> tried;
    EXPECT_EQ(failureOf(fx::encoded(picture, "JPG"), nullptr, &tried), row.failure);
    EXPECT_EQ(tried, row.tried);
  }
}

TEST(NodeQrImage, CodeTextMustBeAnImportTextOfProxyLinks) {
  // A web address must not pass as a proxy. An http link therefore needs a port and no path beyond
  // a slash, and https without a port is refused here although the link parser accepts that form.
  // The returned text is trimmed at its ends but keeps equal lines, since dropping repeats is left
  // to the import.
  const struct {
    const char* name;
    // A std::string, because the last row contains a NUL byte and needs its length of 4 stated.
    std::string text;
    std::optional<F> failure;
    std::string returned;
  } rows[] = {
      {"web page address", "https://example.com/page", F::invalidLink, ""},
      {"https without a port", "https://proxy.example", F::invalidLink, ""},
      {"http with port and a path", "http://127.0.0.1:8080/x", F::invalidLink, ""},
      {"http with port", "http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
      {"http with port and a slash", "http://127.0.0.1:8080/", std::nullopt, "http://127.0.0.1:8080/"},
      {"two equal lines stay", "  " + kLink + "\n" + kLink + "\n", std::nullopt, kLink + "\n" + kLink},
      {"plain words", "hello world", F::invalidLink, ""},
      {"control characters", "trojan://p@h:1\x01\x02", F::invalidLink, ""},
      {"binary bytes", std::string("\xff\xfe\x00\x01", 4), F::invalidLink, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QString text;
    EXPECT_EQ(failureOf(fx::encoded(fx::code(row.text), "PNG"), &text), row.failure);
    if (!row.failure) {
      EXPECT_EQ(text.toStdString(), row.returned);
    }
  }
  // Texts no QR code holds, through the same check.
  EXPECT_THROW(checkNodeQrText(QString(4 * 1024 * 1024, QLatin1Char('a'))), NodeQrImageException);
  EXPECT_NO_THROW(checkNodeQrText(QString::fromStdString(kLink)));
}

TEST(NodeQrImage, BadImagesFailWithoutHarm) {
  const QImage code = fx::code(kLink);
  const QByteArray png = fx::encoded(code, "PNG");
  QImage withMetadata = code;
  withMetadata.setText(QStringLiteral("Comment"), QString(8 * 1024 * 1024, QLatin1Char('m')));
  // Data that is not a full image gives invalidImage, while a readable picture without a code
  // gives noQrCode. The claimed 60,000 × 60,000 is 3.6 billion pixels, over 14 GB at four bytes
  // each, so the header alone must lead to refusal. Eight megabytes of comment text do not stop a
  // good code from being read.
  const struct {
    const char* name;
    QByteArray bytes;
    std::optional<F> failure;
  } rows[] = {
      {"a text document", QByteArray("vless://not-an-image\nsecond line\n"), F::invalidImage},
      {"empty", QByteArray(), F::invalidImage},
      {"truncated png", png.left(png.size() / 3), F::invalidImage},
      {"png header claiming 60,000 × 60,000", fx::pngHeaderOnly(60000, 60000), F::invalidImage},
      {"blank image", fx::encoded(fx::onCanvas(QImage(), QSize(300, 300), 0, 0), "PNG"), F::noQrCode},
      {"huge metadata", fx::encoded(withMetadata, "PNG"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf(row.bytes), row.failure);
  }
}

TEST(NodeQrImage, DecodesOnAWorkerAndDeliversOnTheEventLoop) {
  SharedResult<QString> result = decodeNodeQrImage(fx::encoded(fx::code(kLink), "PNG"));
  // Delivery goes through the event loop, so nothing is done before it runs.
  EXPECT_FALSE(result.isDone());
  QThread* deliveredOn = nullptr;
  // Notes the thread on which the callback runs, to compare it with the test's own thread after
  // the result has settled.
  result.onDone([&] { deliveredOn = QThread::currentThread(); });
  ASSERT_TRUE(test::settle(result));
  EXPECT_EQ(result.get().toStdString(), kLink);
  EXPECT_EQ(deliveredOn, QThread::currentThread());

  SharedResult<QString> bad = decodeNodeQrImage(QByteArray("text"));
  ASSERT_TRUE(test::settle(bad));
  try {
    bad.get();
    ADD_FAILURE() << "no failure";
  } catch (const NodeQrImageException& error) {
    EXPECT_EQ(error.failure(), F::invalidImage);
    // Each kind of failure has one shared exception object, so two calls must give the same
    // address.
    EXPECT_EQ(&NodeQrImageException::of(F::invalidImage), &NodeQrImageException::of(F::invalidImage));
  }
}

}  // namespace
}  // namespace zelk
