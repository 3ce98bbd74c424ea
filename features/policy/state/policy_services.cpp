#include "features/policy/state/policy_services.h"

#include <QApplication>

#include "core/i18n/app_language_provider.h"
#include "core/storage/storage_providers.h"
#include "features/policy/widgets/policy_discard_dialog.h"

namespace zelk {

PolicyServices::PolicyServices(AppStorage& storage, QString language, DiscardQuestion question,
                               QObject* parent)
    : QObject(parent),
      m_providers(storage, std::move(language)),
      m_drafts(m_providers),
      m_actions(m_providers, m_drafts, std::move(question)) {}

PolicyServices::~PolicyServices() { m_actions.dispose(); }

PolicyListOutletState::PolicyListOutletState(PolicyProviders& providers) : m_providers(providers) {
  connect(&providers.list().state(), &StateNotifier::changed, this, &OutletListState::changed);
}

bool PolicyListOutletState::hasLoaded() const { return !m_providers.list().value().isLoading(); }

int PolicyListOutletState::count() const { return static_cast<int>(m_providers.list().current().size()); }

QList<app::OutletEntry> PolicyListOutletState::entries() const {
  QList<app::OutletEntry> list;
  for (const PolicyRef& policy : m_providers.list().current())
    list.append({policy->id.value_or(0), policy->name});
  return list;
}

SharedResult<QList<app::OutletEntry>> PolicyListOutletState::loaded() {
  SharedResult<QList<app::OutletEntry>> result;
  QPointer<PolicyListOutletState> self(this);
  m_providers.list().settled().onDone([self, result]() mutable {
    result.complete(self.isNull() ? QList<app::OutletEntry>() : self->entries());
  });
  return result;
}

SharedResult<bool> PolicyLeaveGuard::confirmDiscard() {
  // Over the page being left, in its window and language: the program's
  // window need not be the active one (another program has the focus, or the
  // window is in the tray), and without a window the question would open as
  // a window of its own.
  QWidget* page = m_actions.page();
  return m_actions.confirmDiscard(page != nullptr ? page : QApplication::activeWindow());
}

void registerPolicyServices(ServiceContainer& services, PolicyLanguageSource language) {
  services.registerFactory<PolicyServices>([language](ServiceContainer& c) {
    AppLanguageProvider& provider = language(c);
    auto made = std::make_unique<PolicyServices>(appStorageProvider(c), provider.language(),
                                                 &askDiscardPolicyChanges);
    PolicyListNotifier* list = &made->providers().list();
    QObject::connect(&provider, &AppLanguageProvider::languageResolved, list,
                     &PolicyListNotifier::setLanguage);
    return made;
  });
  services.registerFactory<app::PolicyListState>(
      [](ServiceContainer& c) -> std::unique_ptr<app::PolicyListState> {
        return std::make_unique<PolicyListOutletState>(c.get<PolicyServices>().providers());
      });
  services.registerFactory<app::PolicyEditorActions>(
      [](ServiceContainer& c) -> std::unique_ptr<app::PolicyEditorActions> {
        return std::make_unique<PolicyLeaveGuard>(c.get<PolicyServices>().actions());
      });
}

}  // namespace zelk
