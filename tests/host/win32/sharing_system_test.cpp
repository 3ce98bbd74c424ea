// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include "host/win32/windows_sharing_system.h"

namespace zelk::host::win32 {
namespace {

TEST(WindowsSharingSystem, HelperSitsBesideTheProgram) {
  struct Case {
    std::u16string executable;
    std::u16string helper;
  };
  const Case cases[] = {
      {u"C:\\Program Files\\Zelk\\Zelk.exe", u"C:\\Program Files\\Zelk\\zelk-share.exe"},
      {u"C:/Zelk/Zelk.exe", u"C:/Zelk\\zelk-share.exe"},
      {u"\\\\?\\D:\\x/y\\Zelk.exe", u"\\\\?\\D:\\x/y\\zelk-share.exe"},
      {u"Zelk.exe", u"Zelk.exe\\zelk-share.exe"},  // no folder at all: the path is used whole
  };
  for (const Case& c : cases) EXPECT_EQ(sharingHelperPathBeside(c.executable), c.helper);

  const std::optional<std::u16string> running = sharingHelperPath();
  ASSERT_TRUE(running.has_value());
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::u16string folder(reinterpret_cast<const char16_t*>(exe));
  folder.resize(folder.find_last_of(u'\\'));
  EXPECT_EQ(*running, folder + u"\\zelk-share.exe");
}

TEST(WindowsSharingSystem, AddressTextsPerFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0xC0A80101);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[0] = 0xfe;
  v6.sin6_addr.s6_addr[1] = 0x80;
  v6.sin6_addr.s6_addr[15] = 1;
  v6.sin6_scope_id = 12;  // never part of the text
  sockaddr other{};
  other.sa_family = AF_UNSPEC;
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&v4)), "192.168.1.1");
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&v6)), "fe80::1");
  EXPECT_EQ(addressText(&other), "");
  EXPECT_EQ(addressText(nullptr), "");
  EXPECT_EQ(narrowText(L"Wi-Fi \u4e2d"), "Wi-Fi \xe4\xb8\xad");
  EXPECT_EQ(narrowText(nullptr), "");
}

TEST(WindowsSharingSystem, AnswersFromTheSystem) {
  // No maker's service in a test prefix.
  EXPECT_EQ(backgroundServiceInstalled(), std::optional<bool>(false));
  // Whatever the machine has: a chosen adapter's signature starts with its name.
  const std::optional<PhysicalNetwork> network = findPhysicalNetwork();
  if (network) {
    EXPECT_EQ(network->signature.rfind(network->name + "|", 0), 0u);
    EXPECT_TRUE(network->ipv4 || network->ipv6);
  }
}

}  // namespace
}  // namespace zelk::host::win32
