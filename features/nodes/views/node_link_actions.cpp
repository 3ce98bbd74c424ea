/*
 * Shares node links in two ways: as text on the clipboard and as a QR code in a modal dialog. The
 * dialog takes one node, has its link encoded into a square grid of modules once, and paints that
 * grid at the screen's current pixel ratio. A link that cannot be encoded leaves the grid empty,
 * and a message is painted in place of the code. The dialog's copy button goes through the same
 * clipboard function as other callers, so both show the same notice.
 */
#include "features/nodes/views/node_link_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/plain_tooltip.h"
#include "features/nodes/views/node_view_text.h"

namespace zelk {

// Copies all or nothing: one node with a blank link ends the call before the clipboard is touched.
// The result is completed in every case, so it does not tell the caller whether anything was
// copied.
SharedResult<> copyNodeLinks(const QWidget* context, const std::vector<Node>& nodes) {
  if (nodes.empty()) return SharedResult<>::completed();
  QStringList links;
  for (const Node& node : nodes) {
    if (node.link.trimmed().isEmpty()) return SharedResult<>::completed();
    links << node.link;
  }
  QGuiApplication::clipboard()->setText(links.join(QLatin1Char('\n')));
  // The clipboard write is synchronous here; the notice needs the view still there.
  if (context != nullptr) {
    // The context supplies the locale for the count text as well as the place for the notice, so a
    // null context still copies but stays silent.
    NoticeHost::showNotice(
        context, pickCount(qint64(nodes.size()), QStringLiteral("Copied {count} node link"),
                           QStringLiteral("Copied {count} node links"), DesktopLocaleScope::of(context),
                           QStringLiteral("已复制 {count} 个节点链接")));
  }
  return SharedResult<>::completed();
}

QrModules encodeQrModules(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Past the largest code at level L: refused before the encoder sees it.
  if (bytes.isEmpty() || bytes.size() > kQrByteCapacity) return {};
  // Version 0 lets the encoder pick the smallest code that holds the data. The length is passed in
  // UTF-8 bytes, not characters, so it matches the capacity check above.
  QRcode* code = QRcode_encodeData(
      int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L);
  if (code == nullptr) return {};
  QrModules modules;
  modules.width = code->width;
  modules.dark.resize(std::size_t(code->width) * std::size_t(code->width));
  // Only the lowest bit of each libqrencode byte says dark or light; the other bits describe the
  // module's role and must be masked off. Modules are stored row by row, so x, y is at y * width +
  // x.
  for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = code->data[i] & 1;
  QRcode_free(code);
  return modules;
}

NodeQrCode::NodeQrCode(const QString& link, QWidget* parent)
    : QWidget(parent), m_modules(encodeQrModules(link)) {
  setObjectName(QStringLiteral("node-share-qr"));
  setFixedSize(kSize, kSize);
  setAccessibleName(QStringLiteral("QR"));
}

// Draws in device pixels so that modules keep sharp, equal edges.
QImage NodeQrCode::render(qreal devicePixelRatio) const {
  const int side = qRound(kSize * devicePixelRatio);
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  if (!fits()) return image;
  // Whole device pixels per module, the code centred inside the margin.
  const int inner = side - 2 * qRound(kMargin * devicePixelRatio);
  // The division rounds down and the centring shares out what is left: with a side of 224 and an
  // inner width of 200, a 57-module code gets 3 pixels per module, 171 in all, and an offset of
  // 26. The minimum of 1 keeps modules visible when the code has more modules than inner pixels.
  const int module = qMax(1, inner / m_modules.width);
  const int offset = (side - module * m_modules.width) / 2;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < m_modules.width; ++y) {
    for (int x = 0; x < m_modules.width; ++x) {
      if (m_modules.dark[std::size_t(y * m_modules.width + x)]) {
        painter.fillRect(offset + x * module, offset + y * module, module, module, Qt::black);
      }
    }
  }
  painter.end();
  // Set only after painting, since a ratio set earlier would scale the painter's coordinates,
  // which are already device pixels.
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

void NodeQrCode::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (fits()) {
    // Rendering on each paint follows the current ratio, so the code stays sharp after a move to
    // another screen.
    painter.drawImage(QPoint(0, 0), render(devicePixelRatioF()));
    return;
  }
  painter.fillRect(rect(), Qt::white);
  painter.setPen(Qt::black);
  painter.setFont(AppTheme::shared().font(14));
  painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap,
                   nodeText(this, "Link too long for a QR code. Copy the link instead.",
                            "链接过长，无法生成二维码，请复制链接。"));
}

SharedResult<> showNodeLinkQr(const QWidget* context, const Node& node) {
  const AppTheme& theme = AppTheme::shared();
  const QString name = QStringLiteral("node-share-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(name);
  // The id selector keeps the border and background off the labels inside, which are QFrames too.
  dialog->setStyleSheet(
      QStringLiteral("#%1 { background-color: #0A1020; border: 1px solid %2; border-radius: 16px; }")
          .arg(name, cssColor(theme.colors.divider)));
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(0);
  auto* title = new QLabel(dialog);
  title->setObjectName(QStringLiteral("node-share-title"));
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setFont(theme.font(theme.text.titleMedium));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
  title->setFixedWidth(320);
  // Two lines at most, cut with an ellipsis.
  const QFontMetrics metrics(title->font());
  // The limit bounds the measuring loop below, and line breaks become spaces so that the one
  // inserted later is the only one.
  QString shown = node.name.left(400);
  shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QString text = shown;
  if (metrics.horizontalAdvance(shown) > 320) {
    // Starts at 1 so that the first line gets a character even if that alone is too wide. The cut
    // falls between characters, not words: if 30 fit, the rest from index 30 goes to the second
    // line and is elided there.
    int cut = 1;
    while (cut < shown.size() && metrics.horizontalAdvance(shown.left(cut + 1)) <= 320) ++cut;
    text = shown.left(cut) + QLatin1Char('\n') + metrics.elidedText(shown.mid(cut), Qt::ElideRight, 320);
  }
  title->setText(text);
  setPlainToolTip(title, node.name.left(2000));
  column->addWidget(title);
  column->addSpacing(16);
  auto* code = new NodeQrCode(node.link, dialog);
  column->addWidget(code, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  auto* hint = new QLabel(dialog);
  hint->setObjectName(QStringLiteral("node-share-hint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  column->addWidget(hint);
  column->addSpacing(16);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* copy = new QPushButton(dialog);
  copy->setObjectName(QStringLiteral("node-share-copy"));
  auto* close = new QPushButton(dialog);
  close->setObjectName(QStringLiteral("node-share-close"));
  for (QPushButton* button : {copy, close}) {
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                         "padding: 8px 12px; border-radius: 6px; }"
                                         "QPushButton:hover { background: %2; }")
                              .arg(cssColor(theme.colors.primary), cssColor(theme.colors.raisedFill)));
    buttons->addWidget(button);
  }
  column->addLayout(buttons);

  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  // The texts wait until the host is open because it is the context their language is looked up
  // from.
  hint->setText(nodeText(host, "Scan with Zelk to add this node", "使用 Zelk 扫码添加节点"));
  copy->setText(nodeText(host, "Copy link", "复制链接"));
  close->setText(nodeText(host, "Close", "关闭"));
  copy->setAccessibleName(copy->text());
  close->setAccessibleName(close->text());
  // The click comes after this function has returned, when the caller's node may be gone, so the
  // handler keeps its own copy.
  const Node copied = node;
  QObject::connect(copy, &QPushButton::clicked, dialog,
                   [dialog, copied] { copyNodeLinks(dialog, {copied}); });
  QObject::connect(close, &QPushButton::clicked, host, &ModalDialogHost::close);
  return host->closed();
}

}  // namespace zelk
