#pragma once

#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include "features/process_rules/views/process_rules_screen.h"

class QButtonGroup;
class QRadioButton;
class QTabBar;
class QVBoxLayout;

namespace zelk {

// One collected entry of the picker; the process name is its key.
struct SelectedApp {
  QString displayName;
  QString processName;
  std::optional<QString> executablePath;
  std::optional<QString> iconPath;

  static SelectedApp fromInstalled(const InstalledApp& app);
  static SelectedApp fromRunning(const RunningProcess& process);
  // Typed text, trimmed: a path when it holds "/" or "\".
  static SelectedApp fromTyped(const QString& text);
  // A browsed file: its file name and the path.
  static SelectedApp fromBrowsed(const QString& path);
};

// The picker's choices of the configuring step.
struct AppPickerChoices {
  bool matchByPath = false;
  process_rules::RuleAction action = process_rules::RuleAction::proxy;
  QString target = QStringLiteral("Auto");
};

// The rules a save creates, one per entry in selection order.
std::vector<ProcessRule> buildPickedRules(const std::vector<SelectedApp>& selection,
                                          const AppPickerChoices& choices);

// Opens the picker over the window of `context`; completes when it closes.
SharedResult<> showAppPickerDialog(QWidget* context, AppPickerInputs inputs);

// The tile of one installed application; also the painter of the grid's items.
class AppTile : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 110;
  static constexpr double kAspect = 0.78;  // width to height
  AppTile(InstalledApp app, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
  bool isSelected() const { return isChecked(); }
  QSize sizeHint() const override { return {kMaxWidth, int(kMaxWidth / kAspect)}; }
  static void paintTile(QPainter& painter, const QRect& rect, const InstalledApp& app, bool selected,
                        const QImage& icon, const QFont& base);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  InstalledApp m_app;
  QImage m_icon;
};

// The installed applications as a list model; Qt::CheckStateRole tells the selection.
class InstalledAppsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  void setApps(std::vector<InstalledApp> apps);
  void setQuery(const QString& query);
  void setSelected(const QSet<QString>& processNames);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const InstalledApp& appAt(int row) const { return m_apps[std::size_t(m_shown[std::size_t(row)])]; }
  bool isSelected(int row) const;

 private:
  void refilter();
  std::vector<InstalledApp> m_apps;
  std::vector<QString> m_lowerNames;
  std::vector<int> m_shown;
  QString m_query;
  QSet<QString> m_selected;
};

// The searchable grid of installed applications.
class InstalledAppsGrid : public QWidget {
  Q_OBJECT
 public:
  InstalledAppsGrid(std::function<void(const InstalledApp&)> onTap, QWidget* parent = nullptr);
  void setApps(std::vector<InstalledApp> apps);
  void setSelected(const QSet<QString>& processNames);
  QLineEdit* searchField() const { return m_search; }
  QListView* view() const { return m_view; }
  InstalledAppsModel* model() const { return m_model; }
  QLabel* noMatch() const { return m_noMatch; }
  void tapRow(int row);

 private:
  std::function<void(const InstalledApp&)> m_onTap;
  QLineEdit* m_search;
  QListView* m_view;
  InstalledAppsModel* m_model;
  QLabel* m_noMatch;
};

// The running processes with a check box each.
class RunningProcessesModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  void setProcesses(std::vector<RunningProcess> processes);
  void setSelected(const QSet<QString>& processNames);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  const RunningProcess& processAt(int row) const { return m_processes[std::size_t(row)]; }
  // The name on one line, with "…" when the system cut it.
  static QString shownName(const RunningProcess& process);

 private:
  std::vector<RunningProcess> m_processes;
  QSet<QString> m_selected;
};

class AppPickerDialog : public QFrame {
  Q_OBJECT
 public:
  enum class Step { choosing, configuring };
  AppPickerDialog(AppPickerInputs inputs, QWidget* parent = nullptr);

  void toggle(const SelectedApp& entry);
  const std::vector<SelectedApp>& selection() const { return m_selection; }
  AppPickerChoices& choices() { return m_choices; }
  Step step() const { return m_step; }
  void setStep(Step step);
  void setTab(int index);
  // Enter in the manual field.
  void submitTyped();
  SharedResult<> browse();
  // "Save": completes when the rules are stored (or refused).
  SharedResult<> submit();
  void refreshAll();
  void retranslate();

  InstalledAppsGrid* grid() const { return m_grid; }
  QListView* runningView() const { return m_runningView; }
  QLineEdit* manualField() const { return m_manual; }
  QLabel* manualError() const { return m_manualError; }
  QLabel* submitError() const { return m_submitError; }
  QPushButton* nextButton() const { return m_next; }
  QPushButton* saveButton() const { return m_save; }
  QLabel* counter() const { return m_counter; }
  QWidget* matchMethodSection() const { return m_matchSection; }
  QWidget* targetSection() const { return m_targetSection; }
  DesktopDropdown<QString>* targetDropdown() const { return m_target; }
  QTabBar* tabs() const { return m_tabs; }

 signals:
  void closeRequested();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> browseRun(QPointer<AppPickerDialog> self);
  static QCoro::Task<> submitRun(QPointer<AppPickerDialog> self);
  QSet<QString> selectedKeys() const;
  void refreshInstalled();
  void refreshRunning();
  void refreshSelectionViews();
  void refreshActionStep();
  QString text(const char* english, const char* chinese) const;
  QWidget* buildInstalledTab();
  QWidget* buildRunningTab();
  QWidget* buildManualTab();
  QWidget* buildActionStep();

  AppPickerInputs m_in;
  Step m_step = Step::choosing;
  std::vector<SelectedApp> m_selection;
  AppPickerChoices m_choices;
  bool m_runningWatched = false;

  QLabel* m_title;
  QLabel* m_counter;
  QToolButton* m_close;
  QStackedWidget* m_steps;
  QTabBar* m_tabs;
  QStackedWidget* m_tabArea;
  QStackedWidget* m_installedState;
  QLabel* m_installedMessage;
  InstalledAppsGrid* m_grid;
  QLabel* m_runningHeader;
  QPushButton* m_refresh;
  QStackedWidget* m_runningState;
  QLabel* m_runningMessage;
  QListView* m_runningView;
  RunningProcessesModel* m_runningModel;
  QLabel* m_manualInstruction;
  QLineEdit* m_manual;
  QPushButton* m_browse;
  QLabel* m_manualError;
  QWidget* m_manualList;
  QVBoxLayout* m_manualListLayout;
  QVBoxLayout* m_summaryLayout;
  QWidget* m_summary;
  QWidget* m_matchSection;
  QLabel* m_matchLabel;
  QRadioButton* m_byName;
  QRadioButton* m_byPath;
  QLabel* m_actionLabel;
  QList<QRadioButton*> m_actions;
  QWidget* m_targetSection;
  QLabel* m_targetLabel;
  DesktopDropdown<QString>* m_target;
  QLabel* m_submitError;
  QPushButton* m_cancel;
  QPushButton* m_back;
  QPushButton* m_next;
  QPushButton* m_save;
};

}  // namespace zelk
