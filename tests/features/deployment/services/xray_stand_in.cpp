// The Xray service of the deployment sandbox. Its systemctl hands
// `start`, `stop`, `restart` and `is-active` of the unit "xray" to this
// program, which runs our core program in the background on the socks and
// http inbounds of the applied Xray document, so that links of a sandboxed
// deployment carry real traffic.
//
//   xray_stand_in start|restart <state folder> <core program> <xray config> [<egress port>]
//   xray_stand_in stop|is-active <state folder>
//
// The state folder holds the process id ("xray.pid"), the translated document
// ("core.json") and everything the core printed ("xray.log").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/xray_core_translator.h"

namespace {

constexpr int kStopWaitMs = 5000;
constexpr int kReadyWaitMs = 15000;

void pause(int ms) {
  const timespec span{ms / 1000, long(ms % 1000) * 1000000L};
  nanosleep(&span, nullptr);
}

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A process that has ended but was not reaped yet counts as gone.
bool running(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

pid_t recordedPid(const std::string& state) {
  try {
    return pid_t(std::stol(readAll(state + "/xray.pid")));
  } catch (const std::exception&) {
    return 0;
  }
}

bool waitGone(pid_t pid, int ms) {
  for (int waited = 0; running(pid); waited += 20) {
    if (waited >= ms) return false;
    pause(20);
  }
  return true;
}

int stop(const std::string& state) {
  const pid_t pid = recordedPid(state);
  if (running(pid)) {
    kill(pid, SIGTERM);
    if (!waitGone(pid, kStopWaitMs)) {
      kill(pid, SIGKILL);
      waitGone(pid, kStopWaitMs);
    }
  }
  std::remove((state + "/xray.pid").c_str());
  return running(pid) ? 1 : 0;
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

int start(const std::string& state, const std::string& core, const std::string& config, int egressPort) {
  if (running(recordedPid(state))) return 0;
  std::string translated;
  std::vector<int> ports;
  try {
    zelk::test::XrayTranslationOptions options;
    if (egressPort > 0) {
      options.egressHost = "127.0.0.1";
      options.egressPort = egressPort;
    }
    translated = zelk::test::translateXrayConfig(readAll(config), options);
    for (const auto& listener : nlohmann::json::parse(translated).at("listeners"))
      ports.push_back(listener.at("port").get<int>());
  } catch (const std::exception& error) {
    std::cerr << "xray: " << error.what() << "\n";
    return 1;
  }
  const std::string document = state + "/core.json";
  std::ofstream(document, std::ios::binary | std::ios::trunc) << translated;
  const std::string log = state + "/xray.log";
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // Its own session, its output in the log: the service outlives the SSH
    // session that started it, as systemd's would.
    setsid();
    const int input = open("/dev/null", O_RDONLY);
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execl(core.c_str(), core.c_str(), "-d", state.c_str(), "-f", document.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::ofstream(state + "/xray.pid", std::ios::trunc) << pid << "\n";
  for (int waited = 0;; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::cerr << "xray: the service exited at start\n" << readAll(log);
      std::remove((state + "/xray.pid").c_str());
      return 1;
    }
    bool ready = true;
    for (int port : ports) ready = ready && accepts(port);
    if (ready) return 0;
    if (waited >= kReadyWaitMs) {
      std::cerr << "xray: the listeners did not come up\n";
      stop(state);
      return 1;
    }
    pause(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && (args[0] == "stop" || args[0] == "is-active")) {
    if (args[0] == "stop") return stop(args[1]);
    return running(recordedPid(args[1])) ? 0 : 3;
  }
  if (args.size() >= 4 && (args[0] == "start" || args[0] == "restart")) {
    if (args[0] == "restart" && stop(args[1]) != 0) return 1;
    return start(args[1], args[2], args[3], args.size() >= 5 ? std::atoi(args[4].c_str()) : 0);
  }
  std::cerr << "usage: xray_stand_in start|restart <state> <core> <config> [<egress port>] | stop|is-active "
               "<state>\n";
  return 2;
}
