#pragma once

namespace zelk::ShellIcon {

// Material Icons code points of the frame: the sidebar entries, the status
// card's group outlet, the title-bar buttons.
inline constexpr char32_t dashboard = 0xE871;     // dashboard
inline constexpr char32_t nodes = 0xE80B;         // public
inline constexpr char32_t policy = 0xE0B6;        // call_split
inline constexpr char32_t nodeGroups = 0xE886;    // group_work
inline constexpr char32_t processRules = 0xE5C3;  // apps
inline constexpr char32_t connections = 0xE335;   // device_hub
inline constexpr char32_t traffic = 0xE6E1;       // show_chart
inline constexpr char32_t deployment = 0xE875;    // dns
inline constexpr char32_t promotion = 0xE54E;     // local_offer
inline constexpr char32_t settings = 0xE8B8;      // settings
inline constexpr char32_t freeImport = 0xE8B1;    // redeem
inline constexpr char32_t minimize = 0xE15B;      // remove
inline constexpr char32_t close = 0xE5CD;         // close
inline constexpr char32_t refresh = 0xE5D5;       // refresh

}  // namespace zelk::ShellIcon
