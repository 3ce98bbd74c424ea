// The system proxy's registry backend on Windows
// (platform/windows_proxy_settings.cpp): the current user's Internet Settings
// values as the proxy service reads and writes them. The cases use value
// names of their own beside the real ones, so the prefix's proxy stays as it
// is while other cases use it.
#include <windows.h>

#include <limits>
#include <stdexcept>

#include "platform/platform_proxy_settings.h"
#include "tests/support/task_runner.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

class WindowsProxySettings : public test::QtCase {
 protected:
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, m_name.toStdWString().c_str());
    test::QtCase::TearDown();
  }

  ProxySettingValue read() { return test::await(m_backend->read(m_name)); }
  void write(const ProxySettingValue& value) { test::await(m_backend->write(m_name, value)); }

  // What Windows holds under the name, read without the backend.
  std::optional<std::pair<DWORD, std::vector<BYTE>>> raw() const {
    DWORD type = 0;
    std::vector<BYTE> data(4096);
    DWORD size = static_cast<DWORD>(data.size());
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, m_name.toStdWString().c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                     data.data(), &size) != ERROR_SUCCESS)
      return std::nullopt;
    data.resize(size);
    return std::pair{type, data};
  }

  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const QString m_name = QStringLiteral("ZelkAdapterCase%1").arg(GetCurrentProcessId());
  std::shared_ptr<ProxySettingsBackend> m_backend = createPlatformProxySettings({});
};

TEST_F(WindowsProxySettings, ValuesKeepTheirKindThroughTheRegistry) {
  const struct {
    const char* what;
    ProxySettingValue value;
    DWORD type;
  } rows[] = {
      {"off", ProxySettingValue{qint64{0}}, REG_DWORD},
      {"on", ProxySettingValue{qint64{1}}, REG_DWORD},
      {"the largest DWORD, not a negative one", ProxySettingValue{qint64{4294967295}}, REG_DWORD},
      {"a server", ProxySettingValue{QStringLiteral("127.0.0.1:7890")}, REG_SZ},
      {"a bypass list outside ASCII",
       ProxySettingValue{QStringLiteral("localhost;127.0.0.1;<local>;пример.рф;*.café.fr")}, REG_SZ},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write(row.value);
    EXPECT_EQ(read(), row.value);
    const auto stored = raw();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, row.type);
  }
  write(ProxySettingValue{});
  EXPECT_FALSE(raw().has_value());
  EXPECT_EQ(read(), ProxySettingValue{});
}

TEST_F(WindowsProxySettings, ANumberNoDwordHoldsIsRefusedAndNothingChanges) {
  write(ProxySettingValue{qint64{1}});
  for (const qint64 number : {qint64{-1}, qint64{4294967296}, std::numeric_limits<qint64>::max()}) {
    SCOPED_TRACE(number);
    EXPECT_THROW(write(ProxySettingValue{number}), std::out_of_range);
    EXPECT_EQ(read(), ProxySettingValue{qint64{1}});
  }
}

TEST_F(WindowsProxySettings, AValueOfAnotherKindReadsAsAbsent) {
  const BYTE bytes[] = {1, 2, 3};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, m_name.toStdWString().c_str(), REG_BINARY, bytes,
                            sizeof bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(read(), ProxySettingValue{});
  EXPECT_FALSE(systemProxyUnavailableReason().has_value());
}

}  // namespace
}  // namespace zelk
