#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::standin {

// The local program behind a connection's client socket.
struct SocketOwner {
  int pid = 0;
  std::string name;  // the executable's file name
  std::string path;  // the executable, symlinks resolved as the kernel reports it
};

// Finds, as the real core does on Linux, the process that holds the client
// end of a connection from `srcIp`:`srcPort`: the socket's inode in
// <procRoot>/net/tcp and tcp6 (udp and udp6 for "udp"), then the process one
// of whose descriptors is that socket. Only loopback clients can be local;
// none for any other source or when the socket has gone.
std::optional<SocketOwner> findSocketOwner(const std::string& network, const std::string& srcIp,
                                           uint16_t srcPort, const std::string& procRoot = "/proc");

// The client's address as 16 bytes (IPv4 mapped) when it is a loopback one,
// the only clients that can be local; shared by each system's lookup
// (posix/process_finder_posix.cpp reads /proc, windows_process_finder.cpp
// the system's connection tables).
std::optional<std::array<uint8_t, 16>> loopbackClient(const std::string& srcIp);

// One "local_address" field of a /proc/net table ("0100007F:1F90"): the
// address as 16 bytes (IPv4 mapped) and the port.
std::optional<std::pair<std::array<uint8_t, 16>, uint16_t>> parseProcAddress(const std::string& field);

}  // namespace zelk::standin
