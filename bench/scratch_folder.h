#pragma once

#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef QT_CORE_LIB
#include <QDir>
#include <QString>
#endif

namespace zelk::bench {

// A folder of one benchmark run under the temporary folder, named after the
// program. Some runs fill it with hundreds of MB, so it goes however the run
// ends: the object leaving its scope, std::exit, an abort (a failed Qt check,
// a thread destroyed while running) or SIGINT, SIGTERM, SIGHUP, SIGQUIT
// (Ctrl-C, a time limit). Only SIGKILL leaves it behind.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temp && *temp ? temp : "/tmp") + "/" + program_invocation_short_name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot make a scratch folder: %s\n", std::strerror(errno));
      std::exit(2);
    }
    m_path = pattern;
    m_slot = enlist(m_path);
  }
  ~ScratchFolder() {
    removeTree(m_path.c_str());
    if (m_slot >= 0) scratchPaths()[m_slot][0] = '\0';
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& native() const { return m_path; }
#ifdef QT_CORE_LIB
  QString path() const { return QString::fromStdString(m_path); }
  QString filePath(const QString& name) const { return QDir(path()).filePath(name); }
#endif

 private:
  static constexpr int kPathSlots = 8;
  static constexpr int kPathMax = 4096;
  using PathSlots = char[kPathSlots][kPathMax];

  // Fixed storage: the signal handler may neither allocate nor lock.
  static PathSlots& scratchPaths() {
    static PathSlots paths{};
    return paths;
  }

  static int removeEntry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
  }
  static void removeTree(const char* path) {
    if (path[0]) ::nftw(path, &ScratchFolder::removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  static void removeAll() {
    for (int i = 0; i < kPathSlots; ++i) removeTree(scratchPaths()[i]);
  }
  static void onSignal(int signal) {
    removeAll();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }

  static int enlist(const std::string& path) {
    static const bool installed = [] {
      std::atexit(&ScratchFolder::removeAll);
      struct sigaction action {};
      action.sa_handler = &ScratchFolder::onSignal;
      sigemptyset(&action.sa_mask);
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) ::sigaction(signal, &action, nullptr);
      return true;
    }();
    (void)installed;
    if (path.size() >= kPathMax) return -1;
    for (int i = 0; i < kPathSlots; ++i) {
      if (scratchPaths()[i][0] == '\0') {
        std::memcpy(scratchPaths()[i], path.c_str(), path.size() + 1);
        return i;
      }
    }
    return -1;
  }

  std::string m_path;
  int m_slot = -1;
};

}  // namespace zelk::bench
