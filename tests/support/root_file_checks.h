#pragma once

// CI runs the tests as root, and root passes every file permission check: a
// case about a file this user cannot read or write would hold nothing there.
// These make the check apply to root as well, for the calling thread only.
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "tests/support/ci_skips.h"

namespace zelk::test {

// For its span, the calling thread's opens and creates check a file's mode
// bits for root too: root's two override capabilities (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH) leave the thread's effective set and come back at the
// end. access(2) asks root's permitted set instead: a check made through it
// needs ReadOnlyFolder.
class FileModesHoldForRoot {
 public:
  FileModesHoldForRoot() {
    if (::geteuid() != 0) {
      m_held = true;
      return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, m_saved) != 0) return;
    __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    m_restore = ::syscall(SYS_capset, &header, lowered) == 0;
    m_held = m_restore;
  }
  ~FileModesHoldForRoot() {
    if (!m_restore) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, m_saved);
  }
  FileModesHoldForRoot(const FileModesHoldForRoot&) = delete;
  FileModesHoldForRoot& operator=(const FileModesHoldForRoot&) = delete;
  bool held() const { return m_held; }

 private:
  __user_cap_data_struct m_saved[2] = {};
  bool m_restore = false;
  bool m_held = false;
};

// For its span, `folder` is read-only to the calling thread, root included
// (every write check answers "read-only file system", access(2) too): the
// thread enters a mount namespace of its own, for the rest of its life, in
// which the folder is bound read-only over itself. Other threads and
// processes see it as it is. Needs root (CAP_SYS_ADMIN).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
      return;
    m_path = path;
    m_held = ::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFolder() {
    if (!m_path.isEmpty()) ::umount2(m_path.constData(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool held() const { return m_held; }

 private:
  QByteArray m_path;
  bool m_held = false;
};

}  // namespace zelk::test
