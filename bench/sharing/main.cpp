// Bench: the sharing path (a remote device's SOCKS5 entry on the portal, the
// tunnel, zelk-share, out through its physical adapter to a server) against
// the same server reached straight over loopback; then many streams held in
// one tunnel. zelk-share runs in a "home" network namespace whose adapter
// phys0 is a veth cable to a "router" namespace holding the portal, the
// servers and the remote device, as on a real network. Needs root (ip netns).
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kAccount[] = "11111111-2222-3333-4444-555555555555";
constexpr char kProbeAccount[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";
// In the router namespace: the servers (on its loopback device) and the portal.
constexpr char kServerAddress[] = "198.51.100.7";
constexpr char kPortalAddress[] = "203.0.113.1";

// The two namespaces and the cable between them, removed with this object.
class BenchNetworks {
 public:
  BenchNetworks() : home("zbh" + std::to_string(getpid())), router("zbr" + std::to_string(getpid())) {}
  ~BenchNetworks() {
    if (!built) return;
    run("ip netns del " + home);
    run("ip netns del " + router);
  }
  // Empty when up; else why not.
  std::string build() {
    if (geteuid() != 0) return "network namespaces need root";
    const std::string cable = home + "a";
    const std::string peer = home + "b";
    for (const std::string& step : {
             "ip netns add " + home,
             "ip netns add " + router,
             "ip link add " + cable + " type veth peer name " + peer,
             "ip link set " + cable + " netns " + home,
             "ip link set " + peer + " netns " + router,
             "ip -n " + home + " link set " + cable + " name phys0",
             "ip -n " + home + " link set lo up",
             "ip -n " + home + " addr add 192.168.8.10/24 dev phys0",
             "ip -n " + home + " link set phys0 up",
             "ip -n " + home + " route add default via 192.168.8.1 dev phys0",
             "ip -n " + router + " link set " + peer + " name lan0",
             "ip -n " + router + " link set lo up",
             "ip -n " + router + " addr add 192.168.8.1/24 dev lan0",
             "ip -n " + router + " link set lan0 up",
             "ip -n " + router + " addr add " + kPortalAddress + "/32 dev lo",
             "ip -n " + router + " addr add " + kServerAddress + "/32 dev lo",
         }) {
      built = true;
      if (!run(step)) return "failed: " + step;
    }
    return {};
  }
  // Moves the calling thread (and what it starts later) into `ns`.
  static bool enter(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return entered;
  }

  const std::string home;
  const std::string router;

 private:
  static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  bool built = false;
};

int listenOn(const char* address, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t freePort(const char* address) {
  uint16_t port = 0;
  close(listenOn(address, &port));
  return port;
}

int connectTo(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readExactly(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A connection to the server's `target` port through the portal's SOCKS5 entry.
int socksConnect(uint16_t socksPort, uint16_t target) {
  const int fd = connectTo("127.0.0.1", socksPort);
  if (fd < 0) return -1;
  const unsigned char request[] = {
      5, 1, 0, 5, 1, 0, 1, 198, 51, 100, 7, uint8_t(target >> 8), uint8_t(target & 0xff)};
  char reply[12];
  if (write(fd, request, sizeof request) != ssize_t(sizeof request) ||
      !readExactly(fd, reply, sizeof reply) || reply[3] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads everything of each connection, then answers one byte and closes.
void sinkLoop(int listener, std::atomic<bool>* stop) {
  std::vector<char> buffer(1 << 20);
  while (!*stop) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    [[maybe_unused]] const ssize_t n = write(fd, "k", 1);
    close(fd);
  }
}

// Echoes every connection on one epoll loop.
void echoLoop(int listener, std::atomic<bool>* stop) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  char buffer[16384];
  while (!*stop) {
    const int n = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.fd = client;
        epoll_ctl(ep, EPOLL_CTL_ADD, client, &add);
        continue;
      }
      const ssize_t r = read(fd, buffer, sizeof buffer);
      if (r <= 0) {
        close(fd);
        continue;
      }
      [[maybe_unused]] const ssize_t w = write(fd, buffer, size_t(r));
    }
  }
  close(ep);
}

// Sends `bytes` to `fd`, half-closes and waits for the sink's byte: MiB/s.
double transfer(int fd, size_t bytes) {
  std::vector<char> chunk(1 << 20, 'x');
  const auto start = Clock::now();
  size_t sent = 0;
  while (sent < bytes) {
    const ssize_t w = write(fd, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (w <= 0) return 0;
    sent += size_t(w);
  }
  shutdown(fd, SHUT_WR);
  char ack = 0;
  const bool acked = read(fd, &ack, 1) == 1;
  close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return acked ? double(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

// Starts a program inside the network namespace `ns`.
pid_t spawn(const std::string& ns, const std::vector<std::string>& args, const std::string& input,
            const std::string& output) {
  int in[2];
  if (pipe(in) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BenchNetworks::enter(ns)) _exit(126);
    dup2(in[0], 0);
    close(in[1]);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  [[maybe_unused]] const ssize_t n = write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

// The CPU time a process has used so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = nameEnd + 2;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are the 14th and 15th fields of the whole line.
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         double(sysconf(_SC_CLK_TCK));
}

long peakMemoryKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool fileContains(const std::string& path, const char* text) {
  std::ifstream file(path);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

struct EchoFigures {
  size_t echoes = 0;
  int lost = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// `streams` connections from `connectOne`, each sending 1 KiB once a second
// for `seconds` and timing its echo.
template <typename Connect>
EchoFigures echoStreams(int streams, int seconds, Connect connectOne) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = connectOne();
    if (fd >= 0) fds.push_back(fd);
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> pending(fds.size(), 0);
  std::vector<Clock::time_point> sentAt(fds.size());
  std::vector<Clock::time_point> nextSend(fds.size());
  std::vector<bool> lost(fds.size(), false);
  std::vector<double> rtts;
  const auto begin = Clock::now();
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    // Spread over the first second.
    nextSend[i] = begin + std::chrono::microseconds(1000000 * i / std::max<size_t>(fds.size(), 1));
  }
  const char payload[1024] = {};
  char buffer[4096];
  const auto end = begin + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto now = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (lost[i] || pending[i] > 0 || now < nextSend[i]) continue;
      if (write(fds[i], payload, sizeof payload) != ssize_t(sizeof payload)) {
        lost[i] = true;
        continue;
      }
      pending[i] = sizeof payload;
      sentAt[i] = now;
      nextSend[i] += std::chrono::seconds(1);
    }
    epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 1);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      const ssize_t r = read(fds[i], buffer, sizeof buffer);
      if (r <= 0) {
        lost[i] = true;
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        continue;
      }
      pending[i] -= std::min(pending[i], size_t(r));
      if (pending[i] == 0)
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[i]).count());
    }
  }
  EchoFigures figures;
  // A stream that never answered its last message within the run is lost too.
  figures.lost = int(size_t(streams) - fds.size());
  for (size_t i = 0; i < fds.size(); ++i)
    figures.lost += lost[i] || (pending[i] > 0 && Clock::now() - sentAt[i] > std::chrono::seconds(1));
  std::sort(rtts.begin(), rtts.end());
  const auto percentile = [&rtts](size_t p) {
    return rtts.empty() ? 1e9 : rtts[std::min(rtts.size() - 1, rtts.size() * p / 100)];
  };
  figures.echoes = rtts.size();
  figures.p50 = percentile(50);
  figures.p90 = percentile(90);
  figures.p99 = percentile(99);
  figures.max = rtts.empty() ? 0 : rtts.back();
  for (int fd : fds) close(fd);
  close(ep);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &limit);

  BenchNetworks networks;
  if (const std::string why = networks.build(); !why.empty()) {
    std::printf("bench_sharing: %s; nothing measured\n", why.c_str());
    return 0;
  }
  // Everything of this process lives on the router's side: the servers and
  // the remote device's connections.
  if (!BenchNetworks::enter(networks.router)) {
    std::printf("bench_sharing: cannot enter the router namespace\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  uint16_t sinkPort = 0;
  uint16_t echoPort = 0;
  const int sink = listenOn(kServerAddress, &sinkPort);
  const int echo = listenOn(kServerAddress, &echoPort);
  std::thread sinkThread(sinkLoop, sink, &stop);
  std::thread echoThread(echoLoop, echo, &stop);

  const zelk::bench::ScratchFolder scratch;
  const std::string& folder = scratch.native();
  const uint16_t tunnelPort = freePort(kPortalAddress);
  const uint16_t socksPort = freePort("127.0.0.1");
  {
    std::ofstream devices(folder + "/devices.json");
    devices << R"({"devices":[{"name":"bench","account":")" << kAccount << R"(","probeAccount":")"
            << kProbeAccount << R"(","healthDomain":"bench.health.zelk.invalid"}]})";
  }
  const std::string physical =
      R"("streamSettings":{"sockopt":{"interface":"phys0","domainStrategy":"UseIP"}})";
  const std::string document =
      R"({"outbounds":[{"tag":"physical","protocol":"freedom","settings":{"domainStrategy":"UseIP"},)" +
      physical + R"(},{"tag":"channel","protocol":"vless","settings":{"address":")" + kPortalAddress +
      R"(","port":)" + std::to_string(tunnelPort) + R"(,"id":")" + kAccount +
      R"(","reverse":{"tag":"share-in"}},)" + physical +
      R"(}],"routing":{"rules":[{"inboundTag":["share-in"],"outboundTag":"physical"}]}})";
  const std::string bin = ZELK_BIN_DIR;
  const pid_t portal = spawn(networks.router,
                             {bin + "/share_portal", folder + "/devices.json",
                              std::string(kPortalAddress) + ":" + std::to_string(tunnelPort),
                              "127.0.0.1:" + std::to_string(socksPort)},
                             {}, folder + "/portal.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t core =
      spawn(networks.home, {ZELK_SHARE_CORE, "run", "-c", "stdin:"}, document, folder + "/core.log");
  for (int i = 0; i < 100 && !fileContains(folder + "/core.log", "is up"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const size_t bytes = mib * 1024 * 1024;
  const double direct = transfer(connectTo(kServerAddress, sinkPort), bytes);
  const double coreCpuBefore = cpuSeconds(core);
  const double portalCpuBefore = cpuSeconds(portal);
  const int sharedFd = socksConnect(socksPort, sinkPort);
  const double through = sharedFd >= 0 ? transfer(sharedFd, bytes) : 0;
  const double coreCpu = cpuSeconds(core) - coreCpuBefore;
  const double portalCpu = cpuSeconds(portal) - portalCpuBefore;
  std::printf("loopback: %.1f MiB/s\nshared:   %.1f MiB/s\nratio:    %.1f %%\n", direct, through,
              direct > 0 ? 100.0 * through / direct : 0);
  // CPU per GiB moved: steadier than the rates on a busy machine.
  std::printf("cpu per GiB shared: zelk-share %.2f s, portal %.2f s\n", coreCpu * 1024.0 / double(mib),
              portalCpu * 1024.0 / double(mib));

  // Many streams: through the sharing path, then the same load straight to
  // the echo server, whose delays are the machine's own (a busy machine
  // stalls any process now and then).
  const EchoFigures shared = echoStreams(streams, seconds, [&] { return socksConnect(socksPort, echoPort); });
  const long peak = peakMemoryKib(core);
  const EchoFigures plain =
      echoStreams(streams, std::min(seconds, 10), [&] { return connectTo(kServerAddress, echoPort); });
  std::printf("streams:  %d held %d s, %zu echoes, %d lost\n", streams, seconds, shared.echoes, shared.lost);
  std::printf("echo through sharing: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", shared.p50,
              shared.p90, shared.p99, shared.max);
  std::printf("echo straight:        p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", plain.p50,
              plain.p90, plain.p99, plain.max);
  std::printf("core peak memory: %.1f MiB\n", double(peak) / 1024.0);

  kill(core, SIGTERM);
  kill(portal, SIGTERM);
  waitpid(core, nullptr, 0);
  waitpid(portal, nullptr, 0);
  stop = true;
  shutdown(sink, SHUT_RDWR);
  shutdown(echo, SHUT_RDWR);
  sinkThread.join();
  echoThread.join();

  zelk::bench::goalLine("shared throughput", direct > 0 ? 100.0 * through / direct : 0, "% of loopback", ">",
                        25);
  zelk::bench::goalLine("streams lost", shared.lost, "streams", "<", 1);
  zelk::bench::goalLine("echo p99", shared.p99, "ms", "<", 20);
  zelk::bench::goalLine("core peak memory", double(peak) / 1024.0, "MiB", "<", 100);
  return 0;
}
