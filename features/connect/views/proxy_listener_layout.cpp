#include "features/connect/views/proxy_listener_layout.h"

#include <algorithm>

namespace zelk {

ProxyListenerPlacement placeProxyListenerBar(int available, const ProxyListenerWidths& w) {
  const int oneLine =
      w.icon + w.localTitle + w.localAddress + w.lanTitle + w.lanField + w.switches + 5 * w.gap;
  if (oneLine <= available) return {ProxyListenerArrangement::oneLine, false};
  const int localColumn = std::max(w.localTitle, w.localAddress);
  const int lanColumn = std::max(w.lanTitle, w.lanField);
  const int columns = w.icon + localColumn + lanColumn + 2 * w.gap;
  // The switches need at least a row of their own beside the icon.
  if (columns <= available && w.icon + w.gap + w.switches <= available) {
    // The switches take a third column on the title row, beside the LAN title.
    return {ProxyListenerArrangement::twoRows, columns + w.gap + w.switches <= available};
  }
  return {ProxyListenerArrangement::stacked, false};
}

int lanFieldWidth(int selectedTextWidth, int chromeWidth) {
  return std::max(kMinimumLanFieldWidth, selectedTextWidth + chromeWidth);
}

}  // namespace zelk
