#include <QGuiApplication>

#include <gtest/gtest.h>

#include "features/nodes/views/free_onboarding_host.h"
#include "tests/features/nodes/support/nodes_page_fixture.h"

namespace zelk {
namespace {

class GateViews final : public FreeSubscriptionViews {
 public:
  QWidget* makePanel(FreeSubscriptionPanelInputs, QWidget* parent) override { return new QWidget(parent); }
  QWidget* makeGate(FreeOnboardingGateInputs inputs, QWidget*) override {
    gate = inputs;
    return inputs.child;
  }
  std::optional<FreeOnboardingGateInputs> gate;
};

struct HostRig {
  std::optional<QString> mark;
  std::vector<QString> written;
  std::vector<bool> opened;
  std::vector<bool> activations;
  GateViews views;
  QWidget window;
  QWidget* child = new QWidget;
  FreeOnboardingHost* host = nullptr;

  HostRig() {
    FreeOnboardingHostInputs in;
    in.readMark = [this] { return mark; };
    in.writeMark = [this](const QString& value) {
      written.push_back(value);
      mark = value;
      return SharedResult<>::completed();
    };
    in.hasExistingData = [] { return SharedResult<bool>::completed(false); };
    in.openImport = [this](QWidget*, bool free) {
      opened.push_back(free);
      return SharedResult<>::completed();
    };
    in.translate = [](const QString& chinese, const QString&) { return chinese; };
    in.setSchedulerActive = [this](bool active) { activations.push_back(active); };
    in.views = &views;
    host = new FreeOnboardingHost(std::move(in), &window, child, &window);
    window.show();
  }
};

TEST(FreeOnboardingHost, OnlyAStoredPendingMarkIsPending) {
  const std::pair<std::optional<QString>, bool> cases[] = {{std::nullopt, false},
                                                           {QStringLiteral("complete"), false},
                                                           {QStringLiteral("pending"), true},
                                                           {QStringLiteral("PENDING"), false},
                                                           {QString(), false}};
  for (const auto& [mark, pending] : cases) {
    HostRig rig;
    rig.mark = mark;
    ASSERT_TRUE(rig.views.gate.has_value());
    EXPECT_EQ(rig.views.gate->isPending(), pending) << mark.value_or(QStringLiteral("(none)")).toStdString();
  }
}

TEST(FreeOnboardingHost, TheGateGetsTheHostsInputs) {
  HostRig rig;
  const FreeOnboardingGateInputs& gate = *rig.views.gate;
  EXPECT_EQ(gate.child, rig.child);
  EXPECT_TRUE(gate.firstOption);
  EXPECT_FALSE(gate.secondOption);
  gate.markComplete();
  EXPECT_EQ(rig.written, std::vector<QString>{QStringLiteral("complete")});
  gate.openImport(true);
  gate.openImport(false);
  EXPECT_EQ(rig.opened, (std::vector<bool>{true, false}));
  gate.onLifecycleChange(true);
  EXPECT_EQ(rig.activations, std::vector<bool>{true});
  // A hidden page content has no view to open the dialog over.
  rig.child->hide();
  gate.openImport(true);
  EXPECT_EQ(rig.opened.size(), 2U);
}

TEST(FreeOnboardingHost, EveryApplicationStateChangeWakesTheScheduler) {
  HostRig rig;
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(rig.activations, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace zelk
