#pragma once

// Widgets that place their own parts (icon, label, marks) must read from the
// right in Arabic exactly as they read from the left in English: drawn with
// the same text once left to right and once right to left (the application
// and the widget turned together, as the program does), the right-to-left
// picture holds the same parts at mirrored places. Only where ink lies along
// a band of rows is compared, so the glyphs themselves (never mirrored) do not
// matter, only where each part sits.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "tests/support/qt_printers.h"

namespace zelk::test {

struct InkRun {
  int first = 0;
  int last = 0;
};

// Columns of `image` between rows `top` and `bottom` that hold a pixel unlike
// the band's most common colour, as runs; runs closer than `gap` pixels are
// one part (the letters of a word).
inline std::vector<InkRun> inkRuns(const QImage& image, int top, int bottom, int gap = 5) {
  QHash<QRgb, int> counts;
  for (int y = top; y <= bottom; ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      background = it.key();
    }
  }
  const auto differs = [&](QRgb p) {
    return std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
               std::abs(qBlue(p) - qBlue(background)) >
           60;
  };
  std::vector<InkRun> runs;
  for (int x = 0; x < image.width(); ++x) {
    bool ink = false;
    for (int y = top; y <= bottom && !ink; ++y) ink = differs(image.pixel(x, y));
    if (!ink) continue;
    if (!runs.empty() && x - runs.back().last <= gap) {
      runs.back().last = x;
    } else {
      runs.push_back({x, x});
    }
  }
  return runs;
}

// The widget `make` builds, at `size`, drawn with the application and the
// widget in `direction` (the application's direction is given back after).
inline QImage drawnIn(Qt::LayoutDirection direction, const std::function<std::unique_ptr<QWidget>()>& make,
                      QSize size) {
  const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
  QGuiApplication::setLayoutDirection(direction);
  std::unique_ptr<QWidget> widget = make();
  widget->setLayoutDirection(direction);
  widget->resize(size);
  widget->ensurePolished();
  const QImage image = widget->grab().toImage();
  QGuiApplication::setLayoutDirection(before);
  return image;
}

// Every part of the right-to-left picture that is not where the mirror of the
// left-to-right one puts it (within `slack` pixels); empty when it mirrors.
// Rows `top`..`bottom` are compared (to the last row when bottom < 0). Ink
// closer than `gap` pixels is one part: a text whose words stand further apart
// (figures in a row, say) is one part only with a larger `gap`, as its words
// keep their order in either direction.
inline QStringList mirroringFaults(const QImage& leftToRight, const QImage& rightToLeft, int top = 0,
                                   int bottom = -1, int slack = 2, int gap = 5) {
  if (leftToRight.size() != rightToLeft.size()) return {QStringLiteral("the two pictures differ in size")};
  const int last = bottom < 0 ? leftToRight.height() - 1 : bottom;
  const std::vector<InkRun> ltr = inkRuns(leftToRight, top, last, gap);
  std::vector<InkRun> expected;
  for (const InkRun& run : ltr) {
    expected.push_back({leftToRight.width() - 1 - run.last, leftToRight.width() - 1 - run.first});
  }
  std::reverse(expected.begin(), expected.end());
  const std::vector<InkRun> rtl = inkRuns(rightToLeft, top, last, gap);

  const auto describe = [](const std::vector<InkRun>& runs) {
    QStringList parts;
    for (const InkRun& run : runs) parts << QStringLiteral("%1-%2").arg(run.first).arg(run.last);
    return parts.join(QLatin1Char(' '));
  };
  QStringList faults;
  if (ltr.empty()) faults << QStringLiteral("nothing drawn left to right");
  bool same = expected.size() == rtl.size();
  for (std::size_t i = 0; same && i < rtl.size(); ++i) {
    same = std::abs(rtl[i].first - expected[i].first) <= slack &&
           std::abs(rtl[i].last - expected[i].last) <= slack;
  }
  if (!same) {
    faults << QStringLiteral("right to left the parts lie at [%1], their mirror is [%2]")
                  .arg(describe(rtl), describe(expected));
  }
  return faults;
}

inline QStringList mirroringFaults(const std::function<std::unique_ptr<QWidget>()>& make, QSize size,
                                   int top = 0, int bottom = -1, int slack = 2) {
  return mirroringFaults(drawnIn(Qt::LeftToRight, make, size), drawnIn(Qt::RightToLeft, make, size), top,
                         bottom, slack);
}

}  // namespace zelk::test
