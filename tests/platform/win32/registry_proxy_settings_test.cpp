#include "platform/win32/registry_proxy_settings.h"

#include <string>
#include <system_error>

#include <windows.h>

#include <gtest/gtest.h>

namespace zelk::win32 {
namespace {

// Each test works under a key of its own and removes it afterwards, so the
// prefix's real Internet Settings stay as they were.
class RegistryProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = info->name();
    m_key = L"Software\\ZelkTests\\" + std::wstring(name.begin(), name.end());
    RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str());
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str()); }

  DWORD rawType(const wchar_t* name) const {
    DWORD type = 0;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, m_key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND,
                                        &type, nullptr, nullptr);
    return status == ERROR_SUCCESS ? type : REG_NONE;
  }

  std::wstring m_key;
};

TEST_F(RegistryProxySettingsTest, ValuesRoundTripWithTheirRegistryTypes) {
  RegistryProxySettings settings(m_key);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(settings.read(L"ProxyServer")))
      << "key does not exist yet";

  settings.write(L"ProxyEnable", std::uint32_t{1});
  settings.write(L"ProxyServer", std::wstring(L"127.0.0.1:7890"));
  // Non-ASCII text must survive as UTF-16, not as a narrowed copy.
  const std::wstring session = L"{\"server\":\"127.0.0.1:7890\",\"note\":\"\u4ee3\u7406\"}";
  settings.write(L"ZelkProxySession", session);

  EXPECT_EQ(std::get<std::uint32_t>(settings.read(L"ProxyEnable")), 1u);
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"ProxyServer")), L"127.0.0.1:7890");
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"ZelkProxySession")), session);
  EXPECT_EQ(rawType(L"ProxyEnable"), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(rawType(L"ProxyServer"), static_cast<DWORD>(REG_SZ));

  // An empty text is a present value, unlike a deleted one.
  settings.write(L"ProxyOverride", std::wstring());
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"ProxyOverride")), L"");

  // Replacing a text with a number changes the stored type.
  settings.write(L"ProxyServer", std::uint32_t{0});
  EXPECT_EQ(rawType(L"ProxyServer"), static_cast<DWORD>(REG_DWORD));
}

TEST_F(RegistryProxySettingsTest, WritingAbsentDeletesAndToleratesAMissingValue) {
  RegistryProxySettings settings(m_key);
  settings.write(L"ProxyOverride", std::wstring(L"<local>"));
  settings.write(L"ProxyOverride", std::monostate{});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(settings.read(L"ProxyOverride")));
  EXPECT_NO_THROW(settings.write(L"ProxyOverride", std::monostate{}));
}

TEST_F(RegistryProxySettingsTest, OtherTypesAndLongOrUnterminatedTextsReadSafely) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const BYTE binary[] = {1, 2, 3};
  RegSetValueExW(key, L"ProxyEnable", 0, REG_BINARY, binary, sizeof binary);
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated),
                 sizeof unterminated);
  const std::wstring longText(5000, L'x');
  RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText.c_str()),
                 static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
  const wchar_t expandable[] = L"%USERDOMAIN%;<local>";
  RegSetValueExW(key, L"AutoConfigURL", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expandable),
                 sizeof expandable);
  RegCloseKey(key);

  RegistryProxySettings settings(m_key);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(settings.read(L"ProxyEnable")));
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"AutoConfigURL")), L"%USERDOMAIN%;<local>")
      << "an expandable text is the user's value too: read as absent, a restore would delete it";
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"ProxyServer")), L"abc");
  EXPECT_EQ(std::get<std::wstring>(settings.read(L"ProxyOverride")), longText);
}

TEST(RegistryProxySettingsDefaults, UsesTheUsersInternetSettingsKeyAndNotifiesWithoutFailing) {
  RegistryProxySettings settings;
  EXPECT_EQ(settings.keyPath(), L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  // Wine rejects the refresh call with a null handle (12018); that must not surface.
  EXPECT_NO_THROW(RegistryProxySettings::notify());
}

}  // namespace
}  // namespace zelk::win32
