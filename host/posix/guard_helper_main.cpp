// zelk-guard-helper: the one part of the program that runs as root (started
// through pkexec). It changes nothing but the nftables table "zelk_guard" and
// the copy of the core that holds the network-administration right for the
// user who started it; it reads requests that it checks word by word, runs nft
// by its full path with the rules on standard input, and never runs a shell.
//
//   zelk-guard-helper            one request per line on standard input, one
//                                answer line each ("ok" or "error <why>")
//   zelk-guard-helper <request>  one request from the arguments ("off", ...)
//                                (an argument holding a space is refused by the
//                                word checks, as in a line)
//
// Besides the guard's requests, a session takes "grant <installed core>" (the
// right for a copy of that core, see granted_core.h) and "revoke". Only the
// core at the path the helper was built with (where the install puts it, as
// the helper's own path is fixed) is ever granted, and the copy lives in the
// place the helper was built with (ZELK_GRANTED_CORE_ROOT). The copy never
// outlives the session: when standard input closes (the program ended, or
// died) or the helper is asked to end, it is removed, and one that a power
// cut or a killed helper left behind goes when the user's next session
// starts. One-off requests from the arguments cannot grant, since nothing
// would ever revoke.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/mihomo/posix/granted_core.h"
#include "engine/core_routing_mark.h"
#include "host/posix/guard_rules.h"

namespace {

using zelk::host::posix::GuardRequest;

constexpr std::size_t kMaxLine = 256;

// Where the install puts the core: no other program gets the right, however
// root-owned it is (an interpreter with the right is the right for anything).
constexpr std::string_view kInstalledCore = ZELK_INSTALLED_CORE_PATH;
// Where the copies live: a folder root alone may change, on a mount that
// honours a file's capabilities (not /run, which systemd mounts nosuid).
constexpr const char* kGrantedCoreRoot = ZELK_GRANTED_CORE_ROOT;
constexpr std::size_t kMaxMessage = 200;

// Only these files count as nft: the helper runs as root and must not be
// steered to another program through PATH.
const char* findNft() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A program others may rewrite is not one to run as root.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Printable ASCII only, one line, bounded: the message travels back in a line
// of the protocol, whatever language or bytes nft printed.
std::string cleanMessage(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') break;
    if (out.size() >= kMaxMessage) break;
    out += (c >= ' ' && c < 127) ? c : '?';
  }
  return out;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Runs nft with the rules on its standard input; empty on success, else why not.
std::string runNft(const std::string& ruleset) {
  const char* nft = findNft();
  if (!nft) return "nft is not installed";
  int input[2];
  int errors[2];
  if (pipe2(input, O_CLOEXEC) != 0) return "cannot start nft";
  if (pipe2(errors, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return "cannot start nft";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(errors[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    char* const argv[] = {const_cast<char*>("nft"), const_cast<char*>("-f"), const_cast<char*>("-"), nullptr};
    char* const envp[] = {const_cast<char*>("LC_ALL=C"),
                          const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(nft, argv, envp);
    _exit(127);
  }
  close(input[0]);
  close(errors[1]);
  if (pid < 0) {
    close(input[1]);
    close(errors[0]);
    return "cannot start nft";
  }
  writeAll(input[1], ruleset);
  close(input[1]);
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(errors[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 4096) output.append(buffer, std::size_t(n));
  }
  close(errors[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = "nft failed";
  if (WIFEXITED(status)) why += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  const std::string detail = cleanMessage(output);
  if (!detail.empty()) why += ": " + detail;
  return why;
}

volatile sig_atomic_t g_endRequested = 0;

void requestEnd(int) { g_endRequested = 1; }

// The user the copy is for: the one pkexec ran us for (it sets PKEXEC_UID),
// else whoever started us (root itself, running the program as root).
std::optional<zelk::GrantedCorePlace> grantPlace() {
  zelk::GrantedCorePlace place;
  place.root = kGrantedCoreRoot;
  place.uid = getuid();
  if (const char* text = getenv("PKEXEC_UID")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || *text < '0' || *text > '9' || uid > 0xFFFFFFFEul)
      return std::nullopt;
    place.uid = unsigned(uid);
  }
  if (!getpwuid(place.uid)) return std::nullopt;
  return place;
}

std::string revokeGrant() {
  const auto place = grantPlace();
  if (!place) return "error unknown user";
  const std::string failure = zelk::revokeCore(*place);
  return failure.empty() ? "ok" : "error " + cleanMessage(failure);
}

// "grant <path>" (the rest of the line is the path, spaces and all) and
// "revoke"; absent for any other line.
std::optional<std::string> answerGrant(const std::string& line, bool inSession) {
  if (line == "revoke") return revokeGrant();
  constexpr std::string_view kGrant = "grant ";
  if (line.compare(0, kGrant.size(), kGrant) != 0 && line != "grant") return std::nullopt;
  if (!inSession) return std::string("error invalid request: \"grant\" needs a session");
  if (line.size() <= kGrant.size()) return std::string("error invalid request: \"grant\" needs the core");
  const std::string core = line.substr(kGrant.size());
  if (core != kInstalledCore)
    return "error only the installed core gets the right (" + std::string(kInstalledCore) + ")";
  const auto place = grantPlace();
  if (!place) return std::string("error unknown user");
  const std::string failure = zelk::grantCore(core, *place);
  return failure.empty() ? "ok" : "error " + cleanMessage(failure);
}

std::string answer(const std::string& line, bool inSession) {
  if (auto granting = answerGrant(line, inSession)) return *granting;
  std::string reason;
  const auto request = zelk::host::posix::parseGuardRequest(line, &reason);
  if (!request) return "error invalid request: " + reason;
  const std::string failure =
      runNft(zelk::host::posix::rulesetFor(*request, zelk::kCoreRoutingMark, zelk::kSharingRoutingMark));
  return failure.empty() ? "ok" : "error " + failure;
}

// Ends the session: the right goes, the guard's table stays as it was.
int endSession(int code) {
  revokeGrant();
  return code;
}

int session() {
  // Without SA_RESTART: a read waiting for the next line ends on the signal.
  struct sigaction ending {};
  ending.sa_handler = requestEnd;
  sigemptyset(&ending.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &ending, nullptr);
  // A copy the last session could not remove (a power cut, a killed helper)
  // loses its right before this session grants anything.
  revokeGrant();
  std::string line;
  bool overlong = false;
  char c = 0;
  for (;;) {
    if (g_endRequested) return endSession(0);
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return endSession(0);  // the host went away
    if (c != '\n') {
      if (line.size() < kMaxLine) {
        line += c;
      } else {
        overlong = true;
      }
      continue;
    }
    const std::string reply = overlong ? "error invalid request: request too long" : answer(line, true);
    line.clear();
    overlong = false;
    if (!writeAll(STDOUT_FILENO, reply + "\n")) return endSession(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 1) return session();
  if (argc > 4) {
    std::puts("error invalid request: too many arguments");
    return 2;
  }
  std::string line = argv[1];
  for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
  const std::string reply = answer(line, false);
  std::puts(reply.c_str());
  return reply == "ok" ? 0 : 1;
}
