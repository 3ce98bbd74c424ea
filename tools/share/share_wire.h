#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::share {

enum class Network : uint8_t { Tcp = 1, Udp = 2 };

// Where a connection or datagram flow goes: an address literal or a name.
struct Destination {
  Network network = Network::Tcp;
  std::string host;
  uint16_t port = 0;
  bool operator==(const Destination&) const = default;
};

using Uuid = std::array<uint8_t, 16>;
std::optional<Uuid> parseUuid(const std::string& text);

enum class Decoded { Incomplete, Done, Bad };

// The VLESS request head: version 0, the account, no add-ons, a command and
// (for TCP and UDP) the destination. Command 3 opens the multiplexed tunnel of
// the reverse account and carries no destination.
enum class VlessCommand : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };
struct VlessRequest {
  Uuid account{};
  VlessCommand command = VlessCommand::Tcp;
  Destination destination;
};
QByteArray encodeVlessRequest(const VlessRequest& request);
Decoded decodeVlessRequest(const QByteArray& input, VlessRequest* request, qsizetype* used);
QByteArray vlessResponse();
Decoded decodeVlessResponse(const QByteArray& input, qsizetype* used);

// Port, address type (1 IPv4, 2 name, 3 IPv6) and address, as both heads carry them.
void appendAddress(QByteArray& out, const std::string& host, uint16_t port);
Decoded readAddress(const QByteArray& input, qsizetype offset, std::string* host, uint16_t* port,
                    qsizetype* used);

// Frames of the tunnel: stream id (32 bits), type, payload length (16 bits).
enum class FrameType : uint8_t { Open = 1, Data = 2, Credit = 3, Fin = 4, Reset = 5 };
struct Frame {
  uint32_t stream = 0;
  FrameType type = FrameType::Data;
  QByteArray payload;
};
inline constexpr qsizetype kFrameHead = 7;
inline constexpr qsizetype kMaxFramePayload = 16 * 1024;
// Appends one frame to `out` (the payload at most kMaxFramePayload).
void appendFrame(QByteArray& out, uint32_t stream, FrameType type, QByteArrayView payload);
QByteArray encodeFrame(uint32_t stream, FrameType type, const QByteArray& payload = {});
// Just the head of a frame whose payload of `length` bytes follows it.
std::array<char, kFrameHead> frameHead(uint32_t stream, FrameType type, qsizetype length);
// Bad for an unknown type or an oversized payload.
Decoded decodeFrame(const QByteArray& input, qsizetype offset, Frame* frame, qsizetype* used);
// The head alone (stream, type, payload length), once the whole frame is there;
// the payload stays in `input` after the head.
Decoded decodeFrameHead(const QByteArray& input, qsizetype offset, uint32_t* stream, FrameType* type,
                        qsizetype* length);
QByteArray encodeOpen(const Destination& destination);
std::optional<Destination> decodeOpen(const QByteArray& payload);
QByteArray encodeCredit(uint32_t bytes);
std::optional<uint32_t> decodeCredit(const QByteArray& payload);

}  // namespace zelk::share
