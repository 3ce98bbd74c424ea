// Bench: bulk transfer through the core's mixed port (DIRECT to a local sink)
// against the same transfer straight to the sink, then many tunnels at once.
//   bench_core_throughput [GiB per transfer, default 4] [concurrent tunnels, default 1000]
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t freePort() {
  uint16_t port = 0;
  close(listenLoopback(&port));
  return port;
}

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the proxy's answer head to a CONNECT; true on 200.
bool connectTunnel(int fd, uint16_t targetPort) {
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\n\r\n";
  if (!writeAll(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  return head.rfind("HTTP/1.1 200", 0) == 0;
}

// Sink: reads each connection to its end, then closes it.
void runSink(int listenFd, std::atomic<bool>* stop) {
  std::vector<char> buf(1 << 20);
  while (!*stop) {
    const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    while (recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    close(c);
  }
}

// One bulk transfer; returns bytes per second.
double transfer(uint16_t port, bool viaProxy, uint16_t sinkPort, size_t bytes) {
  const int fd = connectLoopback(port);
  if (fd < 0 || (viaProxy && !connectTunnel(fd, sinkPort))) {
    std::fprintf(stderr, "cannot open the %s connection\n", viaProxy ? "proxied" : "direct");
    std::exit(1);
  }
  std::vector<char> chunk(256 * 1024, 'z');
  const auto t0 = Clock::now();
  size_t left = bytes;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    if (!writeAll(fd, chunk.data(), n)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
    left -= n;
  }
  shutdown(fd, SHUT_WR);
  char c;
  // The sink closes after the last byte: the end of our read side marks delivery.
  while (recv(fd, &c, 1, 0) > 0) {
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return static_cast<double>(bytes) / secs;
}

// Echo server on epoll for the concurrency run.
void runEcho(int listenFd, std::atomic<bool>* stop) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  fcntl(listenFd, F_SETFL, O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (!*stop) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd) {
        int c;
        while ((c = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        close(fd);
        continue;
      }
      // Small payloads: a blocking-style retry loop is fine here.
      ssize_t off = 0;
      while (off < r) {
        const ssize_t w = send(fd, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
        if (w > 0)
          off += w;
        else if (errno != EAGAIN)
          break;
      }
    }
  }
  close(ep);
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');
  if (!p || n == 0) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Core {
  pid_t pid = -1;
  int out = -1;
};

Core startCore(const std::string& dir, uint16_t controller, uint16_t mixed) {
  const std::string config = dir + "/config.yaml";
  FILE* f = std::fopen(config.c_str(), "w");
  std::fprintf(f,
               "{\n  \"mixed-port\": %u,\n  \"bind-address\": \"127.0.0.1\",\n  \"mode\": \"rule\",\n"
               "  \"external-controller\": \"127.0.0.1:%u\",\n  \"rules\": [\"MATCH,DIRECT\"]\n}\n",
               mixed, controller);
  std::fclose(f);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  Core core;
  core.pid = fork();
  if (core.pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    const std::string exe = std::string(ZELK_BIN_DIR) + "/mihomo";
    execl(exe.c_str(), exe.c_str(), "-d", dir.c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  core.out = pipeFds[0];
  std::string seen;
  char buf[4096];
  while (seen.find("Mixed(http+socks) proxy listening at:") == std::string::npos) {
    const ssize_t n = read(core.out, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "core did not become ready:\n%s\n", seen.c_str());
      std::exit(1);
    }
    seen.append(buf, static_cast<size_t>(n));
  }
  // Keep draining its output so it never blocks on a full pipe.
  std::thread([fd = core.out] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  return core;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int tunnels = argc > 2 ? std::atoi(argv[2]) : 1000;
  const size_t bytes = static_cast<size_t>(gib * (1ull << 30));
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const zelk::bench::ScratchFolder scratch;
  const std::string& dir = scratch.native();
  const uint16_t controller = freePort();
  const uint16_t mixed = freePort();
  Core core = startCore(dir, controller, mixed);

  std::atomic<bool> stop{false};
  uint16_t sinkPort = 0;
  const int sinkFd = listenLoopback(&sinkPort);
  std::thread sink(runSink, sinkFd, &stop);

  double direct = 0;
  double proxied = 0;
  double coreCpu = 0;
  for (int round = 0; round < 3; ++round) {
    direct = std::max(direct, transfer(sinkPort, false, sinkPort, bytes));
    const double cpu0 = cpuSeconds(core.pid);
    proxied = std::max(proxied, transfer(mixed, true, sinkPort, bytes));
    coreCpu += cpuSeconds(core.pid) - cpu0;
  }
  std::printf("bulk transfer, %.1f GiB each, best of 3\n", gib);
  std::printf("  direct loopback : %8.1f MiB/s\n", direct / (1 << 20));
  std::printf("  via mixed port  : %8.1f MiB/s\n", proxied / (1 << 20));
  std::printf("  ratio           : %8.1f %%  (goal: at least 50 %%)\n", 100.0 * proxied / direct);
  // Load-independent view: what one fully available core thread could relay.
  const double cpuPerGiB = coreCpu / (3 * gib);
  std::printf("  core CPU        : %8.3f s per GiB relayed (%.0f MiB/s per CPU-second)\n", cpuPerGiB,
              cpuPerGiB > 0 ? 1024.0 / cpuPerGiB : 0.0);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1)
    std::printf("  load average    : %8.1f on %ld CPUs\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));

  uint16_t echoPort = 0;
  const int echoFd = listenLoopback(&echoPort);
  std::thread echo(runEcho, echoFd, &stop);
  std::vector<int> fds;
  int errors = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < tunnels; ++i) {
    const int fd = connectLoopback(mixed);
    if (fd < 0 || !connectTunnel(fd, echoPort)) {
      ++errors;
      if (fd >= 0) close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::vector<char> payload(1024);
  for (size_t i = 0; i < fds.size(); ++i) {
    std::memset(payload.data(), 'a' + static_cast<int>(i % 26), payload.size());
    if (!writeAll(fds[i], payload.data(), payload.size())) ++errors;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    std::vector<char> got(payload.size());
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t r = recv(fds[i], got.data() + have, got.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    if (have != got.size() || got[0] != 'a' + static_cast<int>(i % 26) || got.back() != got[0]) ++errors;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("concurrent tunnels: %d open at once, %zu echoed 1 KiB, %d errors, %.2f s\n", tunnels,
              fds.size(), errors, secs);
  for (int fd : fds) close(fd);

  stop = true;
  kill(core.pid, SIGTERM);
  int status = 0;
  waitpid(core.pid, &status, 0);
  // Unblock the sink's accept and the echo loop.
  close(connectLoopback(sinkPort));
  sink.join();
  echo.join();
  close(sinkFd);
  close(echoFd);
  zelk::bench::goalLine("proxied throughput against direct loopback", 100.0 * proxied / direct, "%", ">", 50);
  return errors == 0 ? 0 : 1;
}
