// The administrator check through QProcess and PowerShell's stand-in
// (tests/support/win32/powershell_stand_in.h), and the system programs
// (PowerShell, ping) started from the system folder whatever lies in the
// program's folder or the current folder.
#include "platform/elevation/windows_privilege.h"

#include <windows.h>

#include <QDir>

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

  PowerShellStandIn standIn;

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
  const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
  ASSERT_EQ(starts.size(), std::size(rows));
  for (const PowerShellStandIn::Start& start : starts) {
    EXPECT_EQ(start.asked, test::win32::kAskedAdministrator);
    EXPECT_TRUE(samePath(start.path, win32::systemProgram(win32::kPowerShellProgram))) << start.path;
    EXPECT_TRUE(PowerShellStandIn::hasEnded(start));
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
    NodePingTester ping;
    EXPECT_NE(test::await(ping.pingHost(QStringLiteral("127.0.0.1"))), 77);

    QDir::setCurrent(current);
    standIn.removePlanted();
    // Only PowerShell ran, from the system folder; the planted ping did not.
    const std::vector<PowerShellStandIn::Start> starts = standIn.starts();
    EXPECT_EQ(starts.size(), before + 1);
    for (std::size_t i = before; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i].asked, test::win32::kAskedAdministrator) << starts[i].path;
      EXPECT_TRUE(samePath(starts[i].path, win32::systemProgram(win32::kPowerShellProgram)))
          << starts[i].path;
    }
  }
}

}  // namespace
}  // namespace zelk
