/*
 * Renders the shared widgets in English and Chinese and saves pictures of them; nothing compares
 * the images, and the test fails only if the menu or a help dialog does not open. Gallery builds
 * the page, and the test then drives it through its states: plain page, open dropdown, and two
 * help dialogs. Each state is settled before its picture and closed before the next one, so
 * nothing from an earlier state shows up in a later image.
 */
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/widgets/compact_switch.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/toolbar_button.h"
#include "core/i18n/desktop_locale_scope.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk {
namespace {

// A page with every shared component, in one language, for people to look at.
class Gallery : public QWidget {
 public:
  explicit Gallery(const QString& language) {
    // Must come before the texts are made: tr looks the language up through this widget while the
    // constructor runs.
    DesktopLocaleScope::set(this, language);
    setAutoFillBackground(true);
    const auto tr = [this](const char* en, const char* zh) {
      return DesktopI18nContext::tr(this, QString::fromUtf8(en), QString::fromUtf8(zh));
    };
    auto* column = new QVBoxLayout(this);
    // No outer margin, so the toolbar reaches the window's edges; the body below sets its own.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // The last two buttons have the same text, icon and flag, but the final one gets {} for its
    // action, so the picture shows both looks side by side.
    column->addWidget(
        new DesktopToolbar(tr("Process routing", "进程分流"), FeatureHelpTopic::processRules,
                           {new ToolbarButton(tr("Test all", "测试全部"), MaterialIcon::refresh, [] {}),
                            new ToolbarButton(
                                tr("Import subscription", "导入订阅"), MaterialIcon::add, [] {}, false, true),
                            new ToolbarButton(
                                tr("Delete", "删除"), MaterialIcon::deleteOutline, [] {}, true),
                            new ToolbarButton(tr("Delete", "删除"), MaterialIcon::deleteOutline, {}, true)},
                           this));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 0, 24, 24);
    body->setSpacing(14);
    using Options = QList<DesktopDropdownOption<QString>>;
    const Options languages = {{QStringLiteral("zh"), QStringLiteral("中文")},
                               {QStringLiteral("en"), QStringLiteral("English")},
                               {QStringLiteral("ru"), QStringLiteral("Русский"), std::nullopt, false},
                               {QStringLiteral("ja"), QStringLiteral("日本語")}};
    // Kept in a member because the test has to open this particular dropdown. The raw pointer is
    // fine to hold: the gallery is its parent and deletes it.
    dropdown = new DesktopDropdown<QString>(
        QStringLiteral("en"), languages, [](const QString&) {},
        {.label = tr("Language", "语言"), .prefixIcon = MaterialIcon::helpOutline}, std::nullopt, 288, this);
    body->addWidget(dropdown);
    // No value is selected here, so there is hint text to show instead of an option.
    body->addWidget(new DesktopDropdown<QString>(
        std::nullopt, languages, [](const QString&) {}, {.hintText = tr("Choose a node", "请选择节点")},
        std::nullopt, 288, this));
    // An empty callback and a text size of its own, next to the two dropdowns that can report a
    // change.
    body->addWidget(new DesktopDropdown<QString>(QStringLiteral("zh"), languages, {}, {},
                                                 DesktopDropdownTextStyle{.size = 13}, 288, this));

    auto* switches = new QHBoxLayout;
    switches->setSpacing(12);
    // Four switches pair on and off with a callback and without one.
    switches->addWidget(new CompactSwitch(
        true, [](bool) {}, this));
    switches->addWidget(new CompactSwitch(
        false, [](bool) {}, this));
    switches->addWidget(new CompactSwitch(true, {}, this));
    switches->addWidget(new CompactSwitch(false, {}, this));
    auto* caption = new QLabel(tr("System proxy", "系统代理"), this);
    switches->addWidget(caption);
    switches->addStretch(1);
    body->addLayout(switches);

    // The text is far wider than the 260 allowed below, so the picture shows how it is cut.
    auto* cut = new OverflowTooltipText(tr("Singapore 01 · VLESS Reality · a name long enough to be cut off",
                                           "新加坡 01 · VLESS Reality · 一个足够长会被截断的节点名称"),
                                        this);
    cut->setMaximumWidth(260);
    body->addWidget(cut);
    auto* mono = new QLabel(QStringLiteral("127.0.0.1:7890  =>  != 12.4 MB/s"), this);
    mono->setFont(AppTheme::monoFont(12));
    body->addWidget(mono);
    // Takes up the spare height, keeping the widgets together at the top.
    body->addStretch(1);
    column->addLayout(body, 1);
  }

  DesktopDropdown<QString>* dropdown = nullptr;
};

TEST(Screenshots, SharedComponents) {
  // A new gallery is built for each language, since its texts are fixed at construction.
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    Gallery gallery(language);
    test::showWindow(gallery, {760, 460});
    test::settleUi();
    test::saveScreenshot(gallery, QStringLiteral("widgets-gallery-") + language);

    QTest::mouseClick(gallery.dropdown, Qt::LeftButton);
    // Stops here if the click did not open the menu, so no closed dropdown is saved under the open
    // one's name.
    ASSERT_TRUE(gallery.dropdown->isMenuOpen());
    test::settleUi();
    test::saveScreenshot(gallery, QStringLiteral("widgets-dropdown-open-") + language);
    // Closed so that the menu does not cover the help pictures that follow.
    gallery.dropdown->closeMenu();

    for (FeatureHelpTopic topic : {FeatureHelpTopic::nodes, FeatureHelpTopic::policy}) {
      // Opens the dialog directly for the wanted topic, because the toolbar's own button is tied
      // to processRules. The condition checks that a help button sits in this window; if it does
      // not, the null dialog fails the assertion.
      FeatureHelpDialog* dialog = gallery.findChild<FeatureHelpButton*>()->window() == &gallery
                                      ? FeatureHelpDialog::open(&gallery, topic, language)
                                      : nullptr;
      ASSERT_NE(dialog, nullptr);
      test::settleUi();
      // Names combine topic and language, so the two languages do not overwrite each other's
      // files.
      test::saveScreenshot(gallery,
                           QStringLiteral("widgets-help-%1-%2").arg(featureHelpTopicName(topic), language));
      dialog->dismiss();
      // Lets the dismissed dialog disappear before the next topic is drawn.
      test::settleUi();
    }
  }
}

}  // namespace
}  // namespace zelk
