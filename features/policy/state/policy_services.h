#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "ui/services/neighbour_services.h"
#include "core/base/service_container.h"
#include "features/policy/state/policy_draft.h"

namespace zelk {

class AppLanguageProvider;
class AppStorage;

// The policy list, its remembered choices, the editor's draft and actions:
// one set per container.
class PolicyServices : public QObject {
  Q_OBJECT
 public:
  PolicyServices(AppStorage& storage, QString language, DiscardQuestion question, QObject* parent = nullptr);
  ~PolicyServices() override;

  PolicyProviders& providers() { return m_providers; }
  PolicyDraftNotifier& drafts() { return m_drafts; }
  PolicyEditorActions& actions() { return m_actions; }

 private:
  PolicyProviders m_providers;
  PolicyDraftNotifier m_drafts;
  PolicyEditorActions m_actions;
};

// The frame's view of the policy list (the tray's policy entries).
class PolicyListOutletState final : public app::PolicyListState {
  Q_OBJECT
 public:
  explicit PolicyListOutletState(PolicyProviders& providers);
  bool hasLoaded() const override;
  int count() const override;
  SharedResult<QList<app::OutletEntry>> loaded() override;

 private:
  QList<app::OutletEntry> entries() const;
  PolicyProviders& m_providers;
};

// The router's guard for leaving the policy page; the question is shown over
// the page.
class PolicyLeaveGuard final : public app::PolicyEditorActions {
  Q_OBJECT
 public:
  explicit PolicyLeaveGuard(zelk::PolicyEditorActions& actions) : m_actions(actions) {}
  SharedResult<bool> confirmDiscard() override;

 private:
  zelk::PolicyEditorActions& m_actions;
};

// Registers PolicyServices and the two frame interfaces above. `language`
// gives the UI language holder of the container.
using PolicyLanguageSource = std::function<AppLanguageProvider&(ServiceContainer&)>;
void registerPolicyServices(ServiceContainer& services, PolicyLanguageSource language);

}  // namespace zelk
