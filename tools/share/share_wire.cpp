#include "tools/share/share_wire.h"

#include <algorithm>
#include <cstring>

#include "tools/core/net_util.h"

namespace zelk::share {

namespace {

uint8_t wireByte(const QByteArray& in, qsizetype at) { return static_cast<uint8_t>(in[at]); }

uint16_t wireU16(const QByteArray& in, qsizetype at) {
  return static_cast<uint16_t>((wireByte(in, at) << 8) | wireByte(in, at + 1));
}

void wireAppendU16(QByteArray& out, uint16_t value) {
  out.append(char(value >> 8));
  out.append(char(value & 0xff));
}

void wireAppendU32(QByteArray& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.append(char((value >> shift) & 0xff));
}

int wireHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> parseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t at = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int high = wireHex(text[i]);
    const int low = i + 1 < text.size() ? wireHex(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out[at++] = uint8_t(high << 4 | low);
    ++i;
  }
  return at == 16 ? std::optional<Uuid>(out) : std::nullopt;
}

void appendAddress(QByteArray& out, const std::string& host, uint16_t port) {
  wireAppendU16(out, port);
  const auto ip = standin::IpAddress::parse(host);
  if (ip && !ip->v6) {
    out.append(char(1));
    out.append(reinterpret_cast<const char*>(ip->bytes.data() + 12), 4);
  } else if (ip) {
    out.append(char(3));
    out.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
  } else {
    out.append(char(2));
    out.append(char(std::min<size_t>(host.size(), 255)));
    out.append(host.data(), qsizetype(std::min<size_t>(host.size(), 255)));
  }
}

Decoded readAddress(const QByteArray& in, qsizetype offset, std::string* host, uint16_t* port,
                    qsizetype* used) {
  if (in.size() < offset + 3) return Decoded::Incomplete;
  *port = wireU16(in, offset);
  const uint8_t type = wireByte(in, offset + 2);
  qsizetype at = offset + 3;
  standin::IpAddress ip;
  if (type == 1) {
    if (in.size() < at + 4) return Decoded::Incomplete;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, in.constData() + at, 4);
    *host = ip.toString();
    at += 4;
  } else if (type == 3) {
    if (in.size() < at + 16) return Decoded::Incomplete;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), in.constData() + at, 16);
    // Parsing the text again folds an IPv4-mapped address into plain IPv4.
    *host = standin::IpAddress::parse(ip.toString()).value_or(ip).toString();
    at += 16;
  } else if (type == 2) {
    if (in.size() < at + 1) return Decoded::Incomplete;
    const qsizetype length = wireByte(in, at);
    if (length == 0) return Decoded::Bad;
    if (in.size() < at + 1 + length) return Decoded::Incomplete;
    *host = in.mid(at + 1, length).toStdString();
    for (char c : *host) {
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return Decoded::Bad;
    }
    at += 1 + length;
  } else {
    return Decoded::Bad;
  }
  *used = at - offset;
  return Decoded::Done;
}

QByteArray encodeVlessRequest(const VlessRequest& request) {
  QByteArray out;
  out.append(char(0));
  out.append(reinterpret_cast<const char*>(request.account.data()), 16);
  out.append(char(0));
  out.append(char(request.command));
  if (request.command != VlessCommand::Mux)
    appendAddress(out, request.destination.host, request.destination.port);
  return out;
}

Decoded decodeVlessRequest(const QByteArray& in, VlessRequest* request, qsizetype* used) {
  if (in.isEmpty()) return Decoded::Incomplete;
  if (wireByte(in, 0) != 0) return Decoded::Bad;
  if (in.size() < 18) return Decoded::Incomplete;
  std::memcpy(request->account.data(), in.constData() + 1, 16);
  const qsizetype addons = wireByte(in, 17);
  const qsizetype commandAt = 18 + addons;
  if (in.size() < commandAt + 1) return Decoded::Incomplete;
  const uint8_t command = wireByte(in, commandAt);
  if (command < 1 || command > 3) return Decoded::Bad;
  request->command = VlessCommand(command);
  if (request->command == VlessCommand::Mux) {
    *used = commandAt + 1;
    return Decoded::Done;
  }
  request->destination.network = command == 2 ? Network::Udp : Network::Tcp;
  qsizetype addressLength = 0;
  const Decoded address =
      readAddress(in, commandAt + 1, &request->destination.host, &request->destination.port, &addressLength);
  if (address != Decoded::Done) return address;
  *used = commandAt + 1 + addressLength;
  return Decoded::Done;
}

QByteArray vlessResponse() { return QByteArray(2, '\0'); }

Decoded decodeVlessResponse(const QByteArray& in, qsizetype* used) {
  if (in.isEmpty()) return Decoded::Incomplete;
  if (wireByte(in, 0) != 0) return Decoded::Bad;
  if (in.size() < 2) return Decoded::Incomplete;
  const qsizetype length = 2 + wireByte(in, 1);
  if (in.size() < length) return Decoded::Incomplete;
  *used = length;
  return Decoded::Done;
}

std::array<char, kFrameHead> frameHead(uint32_t stream, FrameType type, qsizetype length) {
  return {char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream),
          char(type),         char(length >> 8),  char(length)};
}

void appendFrame(QByteArray& out, uint32_t stream, FrameType type, QByteArrayView payload) {
  const auto head = frameHead(stream, type, payload.size());
  out.append(head.data(), kFrameHead);
  out.append(payload);
}

QByteArray encodeFrame(uint32_t stream, FrameType type, const QByteArray& payload) {
  QByteArray out;
  out.reserve(kFrameHead + payload.size());
  appendFrame(out, stream, type, payload);
  return out;
}

Decoded decodeFrameHead(const QByteArray& in, qsizetype offset, uint32_t* stream, FrameType* type,
                        qsizetype* length) {
  if (in.size() - offset < kFrameHead) return Decoded::Incomplete;
  const uint8_t kind = wireByte(in, offset + 4);
  if (kind < 1 || kind > 5) return Decoded::Bad;
  *length = wireU16(in, offset + 5);
  if (*length > kMaxFramePayload) return Decoded::Bad;
  if (in.size() - offset < kFrameHead + *length) return Decoded::Incomplete;
  *stream = uint32_t(wireByte(in, offset)) << 24 | uint32_t(wireByte(in, offset + 1)) << 16 |
            uint32_t(wireByte(in, offset + 2)) << 8 | wireByte(in, offset + 3);
  *type = FrameType(kind);
  return Decoded::Done;
}

Decoded decodeFrame(const QByteArray& in, qsizetype offset, Frame* frame, qsizetype* used) {
  qsizetype length = 0;
  const Decoded decoded = decodeFrameHead(in, offset, &frame->stream, &frame->type, &length);
  if (decoded != Decoded::Done) return decoded;
  frame->payload = in.mid(offset + kFrameHead, length);
  *used = kFrameHead + length;
  return Decoded::Done;
}

QByteArray encodeOpen(const Destination& destination) {
  QByteArray out;
  out.append(char(destination.network));
  appendAddress(out, destination.host, destination.port);
  return out;
}

std::optional<Destination> decodeOpen(const QByteArray& payload) {
  if (payload.isEmpty()) return std::nullopt;
  Destination destination;
  const uint8_t network = static_cast<uint8_t>(payload[0]);
  if (network != 1 && network != 2) return std::nullopt;
  destination.network = Network(network);
  qsizetype used = 0;
  if (readAddress(payload, 1, &destination.host, &destination.port, &used) != Decoded::Done)
    return std::nullopt;
  if (1 + used != payload.size()) return std::nullopt;
  return destination;
}

QByteArray encodeCredit(uint32_t bytes) {
  QByteArray out;
  wireAppendU32(out, bytes);
  return out;
}

std::optional<uint32_t> decodeCredit(const QByteArray& payload) {
  if (payload.size() != 4) return std::nullopt;
  return uint32_t(uint8_t(payload[0])) << 24 | uint32_t(uint8_t(payload[1])) << 16 |
         uint32_t(uint8_t(payload[2])) << 8 | uint8_t(payload[3]);
}

}  // namespace zelk::share
