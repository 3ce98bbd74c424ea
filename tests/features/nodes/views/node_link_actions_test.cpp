#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "core/base/fake_clock.h"
#include "features/nodes/services/node_qr_image.h"
#include "features/nodes/views/node_link_actions.h"
#include "tests/features/nodes/support/nodes_view_fixtures.h"

namespace zelk {
namespace {

using test::makeNode;

struct CopyCase {
  const char* name;
  std::vector<const char*> links;
  const char* clipboard;  // null: left alone
  const char* notice;     // null: none
};

class CopyNodeLinks : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyNodeLinks, JoinsLinksOrRefusesBlankOnes) {
  const CopyCase& c = GetParam();
  FakeClock clock;
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  NoticeHost* notices = NoticeHost::install(&window, clock);
  QApplication::clipboard()->setText(QStringLiteral("untouched"));
  std::vector<Node> nodes;
  for (const char* link : c.links) {
    Node node = makeNode(std::int64_t(nodes.size() + 1), "n");
    node.link = QString::fromUtf8(link);
    nodes.push_back(node);
  }
  const SharedResult<> done = copyNodeLinks(&window, nodes);
  EXPECT_TRUE(done.isDone());
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8(c.clipboard ? c.clipboard : "untouched"));
  EXPECT_EQ(notices->currentText(), QString::fromUtf8(c.notice ? c.notice : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyNodeLinks,
    testing::Values(CopyCase{"TwoLinks", {"a", "b"}, "a\nb", "Copied 2 node links"},
                    CopyCase{"TrailingBlankKept", {"socks5://h:1 "}, "socks5://h:1 ", "Copied 1 node link"},
                    CopyCase{"OneBlankCopiesNothing", {"a", " \t", "b"}, nullptr, nullptr},
                    CopyCase{"EmptyList", {}, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeQrCode, ByteCapacityAtLevelL) {
  EXPECT_TRUE(NodeQrCode(QString(kQrByteCapacity, QLatin1Char('a'))).fits());
  EXPECT_FALSE(NodeQrCode(QString(kQrByteCapacity + 1, QLatin1Char('a'))).fits());
  // UTF-8 bytes count, not characters: 1,000 Chinese characters are 3,000 bytes.
  EXPECT_FALSE(NodeQrCode(QString(1000, QChar(0x4E2D))).fits());
  EXPECT_FALSE(NodeQrCode(QString(4 * 1024 * 1024, QLatin1Char('x'))).fits());  // megabytes: refused at once
  // The smallest version: 17 bytes fit version 1 (21 modules), 18 need version 2.
  EXPECT_EQ(encodeQrModules(QString(17, QLatin1Char('a'))).width, 21);
  EXPECT_EQ(encodeQrModules(QString(18, QLatin1Char('a'))).width, 25);
}

TEST(NodeQrCode, ThePaintedCodeReadsBackAsTheLink) {
  const QString link = QStringLiteral("socks5://user:pa%20ss@127.0.0.1:1080#%E6%B5%8B%E8%AF%95");
  for (qreal dpr : {1.0, 1.25, 2.0}) {
    const QImage image = NodeQrCode(link).render(dpr);
    // Modules on whole device pixels: two colours only, no antialiased edge.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_EQ(colours.size(), 2) << dpr;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    EXPECT_EQ(decodeNodeQrImageNow(png), link) << dpr;
  }
}

TEST(ShowNodeLinkQr, CopiesFromTheDialogAndClosesBesideIt) {
  test::applyTheme();
  FakeClock clock;
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("zh"));
  window.resize(800, 700);
  window.show();
  NoticeHost* notices = NoticeHost::install(&window, clock);
  Node node = makeNode(3, "Tokyo");
  const SharedResult<> closed = showNodeLinkQr(&window, node);
  test::settle();
  auto* code = window.findChild<NodeQrCode*>(QStringLiteral("node-share-qr"));
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->fits());
  auto* copy = window.findChild<QPushButton*>(QStringLiteral("node-share-copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("复制链接"));
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), node.link);
  EXPECT_EQ(notices->currentText(), QStringLiteral("已复制 1 个节点链接"));
  EXPECT_FALSE(closed.isDone());
  QTest::mousePress(window.findChild<ModalDialogHost*>(), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(closed.isDone());
}

}  // namespace
}  // namespace zelk
