#include "tools/core/process_finder.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zelk::standin {
namespace {

constexpr char kTableHead[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

void link(const QString& target, const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  ASSERT_EQ(::symlink(target.toUtf8().constData(), path.toUtf8().constData()), 0);
}

QByteArray tableLine(const char* local, int inode) {
  return QByteArray("   0: ") + local +
         " 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 " +
         QByteArray::number(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// A small /proc: three client sockets and the processes that hold them.
class ProcessFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    writeFile(proc("net/tcp"),
              kTableHead + tableLine("0100007F:A1B2", 4242) + tableLine("0500A8C0:A1B3", 4343));
    writeFile(proc("net/tcp6"), kTableHead + tableLine("00000000000000000000000001000000:C000", 5151) +
                                    tableLine("0000000000000000FFFF00000100007F:C001", 6161));
    link(QStringLiteral("socket:[1]"), proc("100/fd/0"));
    link(QStringLiteral("socket:[4242]"), proc("100/fd/3"));
    link(QStringLiteral("/usr/bin/browser"), proc("100/exe"));
    link(QStringLiteral("socket:[5151]"), proc("200/fd/7"));
    link(QStringLiteral("/opt/app/tool (deleted)"), proc("200/exe"));
    link(QStringLiteral("socket:[6161]"), proc("300/fd/1"));
    writeFile(proc("300/comm"), "helper\n");
    link(QStringLiteral("socket:[4343]"), proc("self/fd/1"));
  }
  QString proc(const char* path) const { return root.filePath(QString::fromLatin1(path)); }

  QTemporaryDir root;
};

TEST_F(ProcessFinderTest, FindsTheProcessHoldingALoopbackClientSocket) {
  struct Case {
    const char* name;
    const char* network;
    const char* ip;
    uint16_t port;
    int pid;  // 0: none found
    const char* process;
    const char* path;
  };
  const Case cases[] = {
      {"IPv4 client", "tcp", "127.0.0.1", 0xA1B2, 100, "browser", "/usr/bin/browser"},
      {"IPv6 client", "tcp", "::1", 0xC000, 200, "tool", "/opt/app/tool"},
      {"IPv4 client on a dual-stack socket", "tcp", "127.0.0.1", 0xC001, 300, "helper", ""},
      {"IPv4-mapped source text", "tcp", "::ffff:127.0.0.1", 0xA1B2, 100, "browser", "/usr/bin/browser"},
      {"client of another host", "tcp", "192.168.0.5", 0xA1B3, 0, "", ""},
      {"socket already gone", "tcp", "127.0.0.1", 0xA1B4, 0, "", ""},
      {"UDP has tables of its own", "udp", "127.0.0.1", 0xA1B2, 0, "", ""},
      {"unreadable source", "tcp", "localhost", 0xA1B2, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = findSocketOwner(c.network, c.ip, c.port, root.path().toStdString());
    ASSERT_EQ(owner.has_value(), c.pid != 0);
    if (!owner) continue;
    EXPECT_EQ(owner->pid, c.pid);
    EXPECT_EQ(owner->name, c.process);
    EXPECT_EQ(owner->path, c.path);
  }
}

TEST(ProcAddressTest, ReadsTheKernelsWordOrder) {
  const auto v4 = parseProcAddress("0100007F:1F90");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->second, 8080);
  EXPECT_EQ(v4->first[12], 127);
  EXPECT_EQ(v4->first[15], 1);
  const auto v6 = parseProcAddress("00000000000000000000000001000000:0050");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second, 80);
  EXPECT_EQ(v6->first[15], 1);
  for (const char* bad : {"", "0100007F", "0100007F:1F9", "0100007G:1F90", "01007F:1F90", "0100007F:1F90X"}) {
    EXPECT_FALSE(parseProcAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::standin
