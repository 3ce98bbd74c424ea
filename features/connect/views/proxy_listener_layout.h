#pragma once

namespace zelk {

// How the proxy listener bar places its parts for a given width.
enum class ProxyListenerArrangement {
  oneLine,  // icon, local block, LAN block and switches on one line
  twoRows,  // titles above, fields below
  stacked,  // the local block above the LAN block
};

// The measured widths of the bar's parts (texts at their fonts, fields and
// buttons at their sizes) and the gap between neighbouring parts.
struct ProxyListenerWidths {
  int icon = 0;
  int localTitle = 0;
  int localAddress = 0;  // the address text and its copy button
  int lanTitle = 0;
  int lanField = 0;  // the drop-down, its refresh and copy buttons
  int switches = 0;  // both switches with their labels and the TUN help
  int gap = 0;
};

struct ProxyListenerPlacement {
  ProxyListenerArrangement arrangement = ProxyListenerArrangement::stacked;
  // Two rows only: the switches share the title row (else a row of their own).
  bool switchesOnTitleRow = false;

  bool operator==(const ProxyListenerPlacement&) const = default;
};

// One line when everything fits side by side; else two rows when the two
// columns (title above field) fit and the switches fit at least on a row of
// their own, with the switches on the title row when they still fit there;
// else stacked.
ProxyListenerPlacement placeProxyListenerBar(int available, const ProxyListenerWidths& widths);

// The LAN field grows with the text of the selected address and port but is
// never narrower than this.
inline constexpr int kMinimumLanFieldWidth = 220;
int lanFieldWidth(int selectedTextWidth, int chromeWidth);

}  // namespace zelk
