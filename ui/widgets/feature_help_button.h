#pragma once

#include <QPointer>
#include <QToolButton>

#include "core/help/feature_help_content.h"

class QScrollArea;
class QVBoxLayout;

namespace zelk {

class FeatureHelpDialog;

// The help icon of a feature; a click opens the feature's help in the
// language of the view the button sits in.
class FeatureHelpButton : public QToolButton {
  Q_OBJECT
 public:
  explicit FeatureHelpButton(FeatureHelpTopic topic, QWidget* parent = nullptr);

  FeatureHelpTopic topic() const { return m_topic; }
  // Opens the help for this button's topic; what a click does.
  FeatureHelpDialog* openHelp();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  FeatureHelpTopic m_topic;
};

// The help of one feature as a modal sheet over the window: a click beside
// it, Escape or its close button dismiss it.
class FeatureHelpDialog : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxSize = 680;
  static constexpr int kWindowMargin = 24;

  // Opens over `window` in `language`; it deletes itself when closed.
  static FeatureHelpDialog* open(QWidget* window, FeatureHelpTopic topic, const QString& language);

  FeatureHelpTopic topic() const { return m_topic; }
  QWidget* card() const { return m_card; }
  void dismiss();

 signals:
  void dismissed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  FeatureHelpDialog(QWidget* window, FeatureHelpTopic topic);
  void build();
  void fitToWindow();

  FeatureHelpTopic m_topic;
  QWidget* m_card = nullptr;
  QVBoxLayout* m_cardLayout = nullptr;
  bool m_built = false;
};

}  // namespace zelk
