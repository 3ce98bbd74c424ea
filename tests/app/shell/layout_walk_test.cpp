// Every page of the shell, filled as a user's would be (two hundred nodes,
// long and right-to-left names), in four languages at three window sizes:
// each text fits its place or is cut with its whole self in its tooltip, no
// two siblings lie over each other and no content is wider than its view.
#include <QElapsedTimer>
#include <QGraphicsEffect>
#include <QVariantAnimation>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/toolkit_language.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/nodes_providers.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/support/layout_check.h"

namespace zelk {
namespace {

// Names a subscription really brings: long ones, right-to-left ones, mixed.
QString fillName(int i) {
  switch (i % 5) {
    case 0:
      return QStringLiteral("Hong Kong IPLC Premium %1 | Netflix Disney+ HBO | x2.5").arg(i);
    case 1:
      return QStringLiteral(
                 "\u0639\u0642\u062F\u0629 \u0633\u0631\u064A\u0639\u0629 %1 \u0641\u064A "
                 "\u062F\u0628\u064A")
          .arg(i);
    case 2:
      return QStringLiteral("\u9999\u6E2F\u4E13\u7EBF %1 \u6D41\u5A92\u4F53\u89E3\u9501").arg(i);
    case 3:
      return QStringLiteral("DE-Frankfurt-%1").arg(i);
    default:
      return QStringLiteral("%1").arg(i);
  }
}

class LayoutWalk : public test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    QString links;
    for (int i = 1; i <= 200; ++i) {
      links += QStringLiteral("socks5://10.%1.%2.1:%3#%4\n")
                   .arg(i / 200)
                   .arg(i % 200)
                   .arg(10000 + i)
                   .arg(QString::fromUtf8(QUrl::toPercentEncoding(fillName(i))));
    }
    NodesNotifier& list = nodesProvider(services);
    test::settle(list.built());
    test::settle(list.importNodes(links, QString()));
  }
  void TearDown() override {
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    applyToolkitLanguage(QStringLiteral("en"));
    ShellFixture::TearDown();
  }
};

TEST_F(LayoutWalk, EveryPageFitsInEveryLanguageAndSize) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  showAndSettle(shell, {1280, 800});
  const QSize sizes[] = {{1000, 700}, {1280, 800}, {1600, 900}};
  QStringList faults;
  QElapsedTimer clock;
  clock.start();
  for (const char* language : {"en", "zh", "ar", "de"}) {
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    applyToolkitLanguage(QString::fromLatin1(language));
    for (const Router::Route& route : router.routes()) {
      ASSERT_TRUE(test::settle(router.go(route.path))) << route.path.toStdString();
      // The page fades in over the one it replaces: it is walked once the
      // fade has run its course (geometry does not depend on it).
      const auto fading = [&] {
        for (const auto* fade : shell.findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly)) {
          if (fade->state() != QAbstractAnimation::Stopped) return true;
        }
        return false;
      };
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.currentPage() != nullptr && !fading(); }, 10000))
          << route.path.toStdString() << " still fading in";
      test::drainEvents();
      for (const QSize& size : sizes) {
        shell.resize(size);
        test::drainEvents();
        const QString where = QStringLiteral("%1 %2 %3x%4")
                                  .arg(route.path, QString::fromLatin1(language))
                                  .arg(size.width())
                                  .arg(size.height());
        faults << test::layoutFaults(&shell, where);
      }
      if (route.path == QLatin1String("/nodes") || route.path == QLatin1String("/node-groups")) {
        test::ShellFixture::saveScreenshot(
            shell, QStringLiteral("layout_walk") +
                       QString(route.path).replace(QLatin1Char('/'), QLatin1Char('_')) + QLatin1Char('_') +
                       QString::fromLatin1(language));
      }
    }
  }
  faults.removeDuplicates();
  EXPECT_TRUE(faults.isEmpty()) << faults.size() << " findings:\n"
                                << faults.join(QLatin1Char('\n')).toStdString();
  RecordProperty("walk_ms", int(clock.elapsed()));
}

}  // namespace
}  // namespace zelk
