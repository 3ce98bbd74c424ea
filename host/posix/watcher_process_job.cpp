#include "host/posix/watcher_process_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::host::posix {

namespace {

constexpr int kCapacity = 256;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Runs in the forked child: only async-signal-safe calls, no allocation.
[[noreturn]] void runWatcher(int channel) {
  ::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep only the channel (as descriptor 3) and put /dev/null on 0..2, so the
  // watcher holds no descriptor of the host (its lock, its sockets, pipes).
  if (channel != 3) {
    ::dup2(channel, 3);
    channel = 3;
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0 && null != fd) ::dup2(null, fd);
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }

  pollfd fds[kCapacity + 1];
  int count = 0;  // watched pidfds in fds[1..count]
  fds[0] = {channel, POLLIN, 0};
  for (;;) {
    if (::poll(fds, static_cast<nfds_t>(count + 1), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Watched processes that ended on their own are forgotten.
    for (int i = count; i >= 1; --i) {
      if (fds[i].revents != 0) {
        ::close(fds[i].fd);
        fds[i] = fds[count--];
      }
    }
    if (fds[0].revents == 0) continue;
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{&byte, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) break;  // the host is gone
    int received = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
    }
    char answer = '0';
    if (received >= 0 && count < kCapacity) {
      fds[++count] = {received, POLLIN, 0};
      answer = '1';
    } else if (received >= 0) {
      ::close(received);
    }
    ::send(channel, &answer, 1, MSG_NOSIGNAL);
  }
  for (int i = 1; i <= count; ++i) pidfdSignal(fds[i].fd, SIGKILL);
  ::_exit(0);
}

}  // namespace

WatcherProcessJob::~WatcherProcessJob() { close(); }

void WatcherProcessJob::close() {
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  if (m_watcher > 0) {
    // The watcher kills what it holds and exits at once.
    while (::waitpid(m_watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_watcher = -1;
  }
}

std::uint32_t WatcherProcessJob::startWatcher() {
  int pair[2];
  // Close-on-exec: no program that the application starts may inherit our end.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return static_cast<std::uint32_t>(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return static_cast<std::uint32_t>(error);
  }
  if (child == 0) runWatcher(pair[1]);
  ::close(pair[1]);
  m_socket = pair[0];
  m_watcher = child;
  return 0;
}

std::uint32_t WatcherProcessJob::handOver(int pidfd) {
  char byte = 'w';
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  if (::sendmsg(m_socket, &message, MSG_NOSIGNAL) != 1) return static_cast<std::uint32_t>(errno);
  pollfd p{m_socket, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return ETIMEDOUT;
  char answer = 0;
  if (::recv(m_socket, &answer, 1, 0) != 1) return static_cast<std::uint32_t>(errno == 0 ? EPIPE : errno);
  return answer == '1' ? 0 : EMFILE;
}

std::uint32_t WatcherProcessJob::watch(std::int32_t pid) {
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return static_cast<std::uint32_t>(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};
  // Signal 0 checks that we may end this process before promising to.
  if (pidfdSignal(pidfd, 0) != 0) return static_cast<std::uint32_t>(errno);
  if (m_socket < 0) {
    if (const std::uint32_t code = startWatcher()) return code;
  }
  std::uint32_t code = handOver(pidfd);
  if (code == EPIPE || code == ECONNRESET || code == ECONNREFUSED) {
    // The watcher died (someone killed it): start a new one for this process.
    close();
    if ((code = startWatcher()) == 0) code = handOver(pidfd);
  }
  return code;
}

}  // namespace zelk::host::posix
