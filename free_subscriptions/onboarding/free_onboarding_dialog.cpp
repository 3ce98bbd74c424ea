#include "free_subscriptions/onboarding/free_onboarding_dialog.h"

#include <memory>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"

namespace zelk {

namespace {

constexpr int kMaxWidth = 460;
constexpr double kMaxHeightShare = 0.85;
constexpr char32_t kSparkles = 0xE65F;

// The dialog keeps its size inside 460 pixels and 85 % of the window.
class FreeOnboardingDialog final : public QWidget {
 public:
  explicit FreeOnboardingDialog(QWidget* parent = nullptr) : QWidget(parent) {}
  void setContent(QWidget* content) { m_content = content; }
  QSize sizeHint() const override {
    QSize hint = QWidget::sizeHint();
    // The whole content at the dialog's width: a scroll area alone asks for
    // a fixed small height, which cut the last button off on common windows
    // although they had room for all of it.
    if (m_content != nullptr) {
      hint.setHeight(m_content->hasHeightForWidth() ? m_content->heightForWidth(kMaxWidth)
                                                    : m_content->sizeHint().height());
    }
    const QWidget* top = window();
    const int windowHeight = parentWidget() != nullptr ? parentWidget()->height() : (top ? top->height() : 0);
    if (windowHeight > 0) hint.setHeight(qMin(hint.height(), int(windowHeight * kMaxHeightShare)));
    hint.setWidth(kMaxWidth);
    return hint;
  }

 private:
  QPointer<QWidget> m_content;
};

QPushButton* choiceButton(QWidget* parent, const QString& key, bool filled) {
  const AppColors& c = AppTheme::shared().colors;
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(40);
  button->setStyleSheet(
      filled ? QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px; "
                              "font-weight: 600; padding: 8px; }")
                   .arg(cssColor(c.onColor), cssColor(c.primary))
             : QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2; "
                              "border-radius: 8px; padding: 8px; }")
                   .arg(cssColor(c.primary), cssColor(c.divider)));
  return button;
}

}  // namespace

SharedResult<std::optional<FreeOnboardingAction>> showFreeOnboarding(QWidget* context,
                                                                     FreeTranslate translate) {
  SharedResult<std::optional<FreeOnboardingAction>> answer;
  const auto tr = [&translate](const QString& english, const QString& chinese) {
    return translate ? translate(chinese, english) : english;
  };
  const AppColors& colors = AppTheme::shared().colors;
  auto* dialog = new FreeOnboardingDialog;
  dialog->setObjectName(QStringLiteral("free-onboarding-dialog"));
  dialog->setStyleSheet(modalDialogStyleSheet(dialog->objectName()));
  dialog->setMaximumWidth(kMaxWidth);
  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(28, 28, 28, 24);
  column->setSpacing(14);

  auto* icon = new QLabel(AppTheme::icon(kSparkles), content);
  icon->setObjectName(QStringLiteral("free-onboarding-icon"));
  icon->setFont(AppTheme::iconFont(40));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primary)));
  icon->setAlignment(Qt::AlignCenter);
  icon->setAccessibleName(QStringLiteral("✨"));
  column->addWidget(icon);

  auto* title =
      new QLabel(tr(QStringLiteral("Start with free nodes"), QStringLiteral("从免费节点开始")), content);
  title->setObjectName(QStringLiteral("free-onboarding-title"));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  title->setStyleSheet(
      QStringLiteral("font-size: 20px; font-weight: 600; color: %1;").arg(cssColor(colors.primaryText)));
  title->setAccessibleName(title->text());
  column->addWidget(title);

  const QString paragraphs[][2] = {
      {tr(QStringLiteral(
              "Import free subscriptions and connect directly to the available node with the lowest "
              "connection latency."),
          QStringLiteral("导入免费订阅，直接连接真连接延迟最低的可用节点。")),
       QStringLiteral("free-onboarding-lead")},
      {tr(QStringLiteral(
              "Stale subscriptions are updated and tested first. If connection verification fails, the "
              "next available node is tried."),
          QStringLiteral("过期订阅会先更新并检测；连接验证失败时，依次尝试下一个可用节点。")),
       QStringLiteral("free-onboarding-detail")},
  };
  for (const auto& [text, key] : paragraphs) {
    auto* paragraph = new QLabel(text, content);
    paragraph->setObjectName(key);
    paragraph->setWordWrap(true);
    paragraph->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
    paragraph->setAccessibleName(text);
    column->addWidget(paragraph);
  }
  column->addSpacing(6);

  struct Choice {
    QString key;
    QString text;
    FreeOnboardingAction action;
    bool filled;
  };
  const Choice choices[] = {
      {QStringLiteral("free-onboarding-free"),
       tr(QStringLiteral("Get free nodes"), QStringLiteral("获取免费节点")), FreeOnboardingAction::free,
       true},
      {QStringLiteral("free-onboarding-own"),
       tr(QStringLiteral("I have a subscription"), QStringLiteral("我有订阅")), FreeOnboardingAction::own,
       false},
      {QStringLiteral("free-onboarding-later"), tr(QStringLiteral("Maybe later"), QStringLiteral("稍后再说")),
       FreeOnboardingAction::later, false},
  };
  ModalDialogHost* host = nullptr;
  auto hostRef = std::make_shared<QPointer<ModalDialogHost>>();
  for (const Choice& choice : choices) {
    QPushButton* button = choiceButton(content, choice.key, choice.filled);
    button->setText(choice.text);
    button->setAccessibleName(choice.text);
    const FreeOnboardingAction action = choice.action;
    QObject::connect(button, &QPushButton::clicked, button, [answer, action, hostRef]() mutable {
      answer.complete(action);
      if (*hostRef) (*hostRef)->close();
    });
    column->addWidget(button);
  }
  scroll->setWidget(content);
  outer->addWidget(scroll);
  dialog->setContent(content);

  host = ModalDialogHost::open(context, dialog);
  if (host == nullptr) {
    answer.complete(std::nullopt);
    return answer;
  }
  *hostRef = host;
  // Dismissed without a button: no answer.
  host->closed().onDone([answer]() mutable { answer.complete(std::nullopt); });
  return answer;
}

}  // namespace zelk
