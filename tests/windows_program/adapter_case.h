#pragma once

// The Qt-side Windows adapters' cases (windows_adapter_tests): each case that
// needs the toolkit makes its own application, since the host entry's cases
// must find none and make theirs.
#include <memory>

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

namespace zelk::test {

class QtCase : public ::testing::Test {
 protected:
  void SetUp() override { m_application = std::make_unique<QCoreApplication>(m_argc, m_argv); }
  void TearDown() override { m_application.reset(); }
  // The program's end as the host's last call makes it: the end actions
  // run, then the toolkit goes.
  void endApplication();

 private:
  int m_argc = 1;
  char m_name[16] = "adapter_tests";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QCoreApplication> m_application;
};

// The folder of this test program.
QString testProgramFolder();

}  // namespace zelk::test
