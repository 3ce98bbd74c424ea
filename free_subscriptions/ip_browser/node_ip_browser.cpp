#include "free_subscriptions/ip_browser/node_ip_browser.h"

namespace zelk {

namespace {
std::optional<InstalledIPBrowser>& slot() {
  static std::optional<InstalledIPBrowser> installed;
  return installed;
}
}  // namespace

void installIPBrowser(InstalledIPBrowser browser) {
  if (!browser.startProxy || !browser.browser) {
    slot().reset();
    return;
  }
  slot() = std::move(browser);
}

void uninstallIPBrowser() { slot().reset(); }

std::optional<InstalledIPBrowser> installedIPBrowser() {
  if (slot() && slot()->hasPages && !slot()->hasPages()) return std::nullopt;
  return slot();
}

}  // namespace zelk
