#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>

#include "features/tray/menu_label_fitter.h"

namespace {

using zelk::MenuLabelFitter;

// Whatever the estimate decides, the label shown is the one the text engine's
// own eliding gives: unchanged when it fits, cut with an ellipsis when not.
TEST(MenuLabelFitter, AgreesWithTheTextEnginesEliding) {
  const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const struct {
    const char* name;
    QString text;
  } rows[] = {
      {"flag and short name", flag + QStringLiteral(" Tokyo 01 \u00B7 42ms")},
      {"no emoji", QStringLiteral("Direct")},
      {"empty", QString()},
      {"long name", flag + QLatin1Char(' ') + QString(2000, QLatin1Char('x'))},
      {"many emoji", QString(flag).repeated(200)},
      {"joined emoji", family + QStringLiteral(" home ") + family},
      {"right to left", QStringLiteral("\u0627\u0644\u0639\u0642\u062F\u0629 ") + flag},
      {"long right to left", QString(QStringLiteral("\u0639\u0642\u062F\u0629 ")).repeated(300)},
      {"symbols and selector", QStringLiteral("\u2764\uFE0F fast \u2B50")},
  };
  for (const int maxWidth : {560, 40, 1}) {
    MenuLabelFitter fitter;
    const QFont font;
    const QFontMetrics metrics(font);
    for (int round = 0; round < 2; ++round) {  // the second round runs on cached widths
      for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.name << " at " << maxWidth << " round " << round);
        EXPECT_EQ(fitter.fit(row.text, font, maxWidth),
                  metrics.elidedText(row.text, Qt::ElideRight, maxWidth));
      }
    }
  }
}

}  // namespace
