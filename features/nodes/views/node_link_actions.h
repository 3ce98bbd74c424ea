#pragma once

#include <vector>

#include <QImage>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/nodes/models/node.h"

namespace zelk {

// Puts the links of `nodes`, one a line, on the clipboard and tells so in a
// notice; nothing at all when the list is empty or any link is blank.
SharedResult<> copyNodeLinks(const QWidget* context, const std::vector<Node>& nodes);
// Shows one node's link as a QR code in a modal dialog; completes when it closes.
SharedResult<> showNodeLinkQr(const QWidget* context, const Node& node);

// The byte-mode capacity of a version 40 code at level L.
inline constexpr int kQrByteCapacity = 2953;

// The modules of `text` (UTF-8, 8-bit mode, level L, the smallest version),
// one byte per module, 1 for dark; empty when it does not fit in any version.
struct QrModules {
  int width = 0;
  std::vector<unsigned char> dark;
};
QrModules encodeQrModules(const QString& text);

// The square with the code: 300 px with a 20 px quiet margin, black modules on
// white, each module a whole number of device pixels; or the too-long text.
class NodeQrCode : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 300;
  static constexpr int kMargin = 20;
  explicit NodeQrCode(const QString& link, QWidget* parent = nullptr);
  bool fits() const { return m_modules.width > 0; }
  QSize sizeHint() const override { return {kSize, kSize}; }
  // The code as drawn, at a device pixel ratio.
  QImage render(qreal devicePixelRatio) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QrModules m_modules;
};

}  // namespace zelk
