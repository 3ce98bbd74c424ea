#include "core/i18n/ui_language.h"

#include "core/storage/storage_providers.h"

namespace zelk {

UiLanguage::UiLanguage(ServiceContainer& services)
    : m_provider([storage = &appStorageProvider(services)]() -> std::optional<QString> {
        return storage->locale();
      }) {
  m_watch = appStorageProvider(services).box().watch([this](const BoxChange&) { m_provider.reload(); },
                                                     BoxKey("locale"));
}

}  // namespace zelk
