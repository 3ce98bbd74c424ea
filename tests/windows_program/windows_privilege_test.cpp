// The administrator check and the elevated relaunch through QProcess and
// PowerShell's stand-in (tests/support/win32/powershell_stand_in.h), and the
// system programs (PowerShell, ping) started from the system folder whatever
// lies in the program's folder or the current folder.
#include "platform/elevation/windows_privilege.h"

#include <windows.h>

#include <QDir>

#include "core/base/system_program.h"
#include "core/base/win32/system_program.h"
#include "features/nodes/services/node_ping_tester.h"
#include "tests/support/task_runner.h"
#include "tests/support/win32/powershell_stand_in.h"
#include "tests/support/win32/powershell_stand_in_session.h"
#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::win32::PowerShellStandIn;

class SystemPrograms : public test::QtCase {
 protected:
  bool isAdministrator(std::chrono::milliseconds limit = 60s) {
    WindowsPrivilege::Environment env = WindowsPrivilege::system(m_launcher, {});
    env.administratorCheckLimit = limit;
    WindowsPrivilege privilege(env);
    return test::await(privilege.isAdministrator());
  }

  // The elevated relaunch of the program at `executable`; the refusal's
  // text, or empty when the relaunch went ahead (the exit is counted).
  std::string restartElevated(const std::string& executable) {
    WindowsPrivilege::Environment env = WindowsPrivilege::system(m_launcher, [this]() -> QCoro::Task<> {
      ++exits;
      co_return;
    });
    env.executablePath = [executable] { return QString::fromUtf8(executable); };
    WindowsPrivilege privilege(env);
    try {
      test::await(privilege.restartElevated());
    } catch (const ElevationError& error) {
      return error.what();
    }
    return {};
  }

  PowerShellStandIn standIn;
  int exits = 0;

 private:
  QtProcessLauncher m_launcher;
};

bool samePath(const std::string& utf8, const std::wstring& path) {
  return QString::fromUtf8(utf8).compare(QString::fromStdWString(path), Qt::CaseInsensitive) == 0;
}

TEST_F(SystemPrograms, PowerShellTellsWhetherThisIsAnAdministrator) {
  const struct {
    const char* what;
    bool administrator;
    const wchar_t* mode;
    std::chrono::milliseconds limit;
    bool answer;
  } rows[] = {
      {"an administrator", true, L"", 60s, true},
      {"no administrator", false, L"", 60s, false},
      {"no answer within the limit", true, L"hang", 3s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    standIn.setAdministrator(row.administrator);
    standIn.setMode(row.mode);
    EXPECT_EQ(isAdministrator(row.limit), row.answer);
  }
  // Each row started PowerShell once; the one ended at its short limit may
  // not have run far enough to say so on a loaded machine.
  const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
  ASSERT_GE(starts.size(), std::size(rows) - 1);
  ASSERT_LE(starts.size(), std::size(rows));
  for (const PowerShellStandIn::Start& start : starts) {
    EXPECT_EQ(start.asked, test::win32::kAskedAdministrator);
    EXPECT_TRUE(samePath(start.path, win32::systemProgram(win32::kPowerShellProgram))) << start.path;
    EXPECT_TRUE(PowerShellStandIn::hasEnded(start));
  }
}

// The relaunch hands PowerShell the program's path as data, whatever its
// letters; a refused prompt leaves the program running with the refusal's text.
TEST_F(SystemPrograms, TheElevatedRelaunchGoesThroughPowerShellWithThePathWhole) {
  const struct {
    const char* what;
    const wchar_t* mode;
    std::string refusal;
    int exits;
  } rows[] = {
      {"the prompt accepted", L"", "", 1},
      {"the prompt refused", L"fail", WindowsPrivilege::kCancelledMessage, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    standIn.setMode(row.mode);
    exits = 0;
    EXPECT_EQ(restartElevated(standIn.cyrillicPath()), row.refusal);
    EXPECT_EQ(exits, row.exits);
  }
  const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
  ASSERT_EQ(starts.size(), std::size(rows));
  for (const PowerShellStandIn::Start& start : starts) {
    EXPECT_EQ(start.asked, test::win32::kAskedRelaunch);
    EXPECT_TRUE(samePath(start.path, win32::systemProgram(win32::kPowerShellProgram))) << start.path;
  }
}

// Windows looks a bare program name up in the program's folder and the
// current folder before the system folder: a program of that name planted
// in either must not be the one that runs.
TEST_F(SystemPrograms, AProgramPlantedBesideTheProgramOrInTheCurrentFolderIsNotRun) {
  const QString current = QDir::currentPath();
  const std::wstring elsewhere = QDir::toNativeSeparators(QString::fromUtf8(standIn.folder())).toStdWString();
  const struct {
    const char* what;
    std::wstring folder;
    bool makeCurrent;
  } places[] = {
      {"the program's folder", QDir::toNativeSeparators(test::testProgramFolder()).toStdWString(), false},
      {"the current folder", elsewhere, true},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    const std::size_t before = standIn.starts().size();
    standIn.plant(place.folder, L"powershell.exe");
    standIn.plant(place.folder, L"ping.exe");
    if (place.makeCurrent) {
      ASSERT_TRUE(QDir::setCurrent(QString::fromStdWString(place.folder)));
    }

    isAdministrator();
    restartElevated(standIn.accentedPath());
    NodePingTester ping;
    EXPECT_NE(test::await(ping.pingHost(QStringLiteral("127.0.0.1"))), 77);

    QDir::setCurrent(current);
    standIn.removePlanted();
    // Only PowerShell ran, from the system folder, for the check and the
    // relaunch; the planted ping did not.
    const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
    ASSERT_EQ(starts.size(), before + 2);
    EXPECT_EQ(starts[before].asked, test::win32::kAskedAdministrator);
    EXPECT_EQ(starts[before + 1].asked, test::win32::kAskedRelaunch);
    for (std::size_t i = before; i < starts.size(); ++i) {
      EXPECT_TRUE(samePath(starts[i].path, win32::systemProgram(win32::kPowerShellProgram)))
          << starts[i].path;
    }
  }
}

// ping writes its reply in the OEM code page, as Windows' console programs
// do; read in the ANSI one, a localized reply comes out garbled.
TEST(SystemProgramText, IsReadInTheOemCodePage) {
  if (GetOEMCP() == GetACP()) GTEST_SKIP() << "this prefix's OEM and ANSI code pages are one: " << GetACP();
  const std::wstring reply = L"R\u00e9ponse de 127.0.0.1 : octets=32 temps<1ms TTL=128";
  BOOL lacking = FALSE;
  char bytes[128] = {};
  const int length =
      WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, reply.data(), static_cast<int>(reply.size()), bytes,
                          sizeof bytes, nullptr, &lacking);
  if (lacking) GTEST_SKIP() << "the OEM code page " << GetOEMCP() << " has no \u00e9";
  EXPECT_EQ(systemProgramText(QByteArray(bytes, length)), QString::fromStdWString(reply));
}

}  // namespace
}  // namespace zelk
