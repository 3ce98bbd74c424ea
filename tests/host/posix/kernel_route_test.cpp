#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix/kernel_route.h"

namespace zelk::host::posix {
namespace {

using Bytes = std::vector<std::uint8_t>;

void appendAttribute(Bytes& out, unsigned short type, const void* data, std::size_t size) {
  rtattr attribute{};
  attribute.rta_type = type;
  attribute.rta_len = RTA_LENGTH(size);
  const auto* head = reinterpret_cast<const std::uint8_t*>(&attribute);
  out.insert(out.end(), head, head + sizeof attribute);
  const auto* body = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), body, body + size);
  out.resize(out.size() + (RTA_ALIGN(attribute.rta_len) - attribute.rta_len));
}

// One kernel answer as the kernel lays it out: header, rtmsg, attributes.
Bytes answer(std::uint32_t sequence, unsigned char type = RTN_UNICAST, std::optional<std::uint32_t> oif = 5,
             unsigned short messageType = RTM_NEWROUTE) {
  Bytes out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), 0);
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  route.rtm_table = RT_TABLE_UNSPEC;  // tables above 255 travel in RTA_TABLE
  route.rtm_type = type;
  std::memcpy(out.data() + NLMSG_HDRLEN, &route, sizeof route);
  const in_addr destination{htonl(0x08080808)};
  appendAttribute(out, RTA_DST, &destination, sizeof destination);
  const std::uint32_t table = 2022;
  appendAttribute(out, RTA_TABLE, &table, sizeof table);
  if (oif) appendAttribute(out, RTA_OIF, &*oif, sizeof *oif);
  nlmsghdr header{};
  header.nlmsg_len = std::uint32_t(out.size());
  header.nlmsg_type = messageType;
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

Bytes errorAnswer(std::uint32_t sequence, int error) {
  Bytes out(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
  nlmsghdr header{};
  header.nlmsg_len = std::uint32_t(out.size());
  header.nlmsg_type = NLMSG_ERROR;
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof header);
  const nlmsgerr body{-error, {}};
  std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
  return out;
}

TEST(KernelRoute, RequestAsksForOneIpv4Destination) {
  const Bytes request = routeRequest("8.8.8.8", 9);
  ASSERT_GE(request.size(), NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(4));
  nlmsghdr header;
  std::memcpy(&header, request.data(), sizeof header);
  EXPECT_EQ(header.nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(header.nlmsg_seq, 9u);
  EXPECT_EQ(header.nlmsg_len, request.size());
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST) << "one route, not a dump of the main table";
  const std::uint8_t expectedAddress[] = {8, 8, 8, 8};
  EXPECT_EQ(std::memcmp(request.data() + request.size() - 4, expectedAddress, 4), 0);
  EXPECT_TRUE(routeRequest("not an address", 1).empty());
  EXPECT_TRUE(routeRequest("::1", 1).empty());
}

TEST(KernelRoute, AnswerGivesTheOutputInterface) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<int> expected;
  };
  Bytes truncated = answer(3);
  truncated.resize(truncated.size() - 6);
  Bytes lyingLength = answer(3);
  lyingLength[0] = 0xFF;  // nlmsg_len far beyond the data
  Bytes twoMessages = answer(2, RTN_UNICAST, 9);
  const Bytes ours = answer(3, RTN_UNICAST, 7);
  twoMessages.insert(twoMessages.end(), ours.begin(), ours.end());
  const Case cases[] = {
      {"route from a policy table", answer(3), 5},
      {"no route (ENETUNREACH)", errorAnswer(3, 101), std::nullopt},
      {"an answer to another request", answer(4), std::nullopt},
      {"an older answer first", twoMessages, 7},
      {"local address", answer(3, RTN_LOCAL, 1), std::nullopt},
      {"unreachable route", answer(3, RTN_UNREACHABLE, std::nullopt), std::nullopt},
      {"no output interface", answer(3, RTN_UNICAST, std::nullopt), std::nullopt},
      {"interface index 0", answer(3, RTN_UNICAST, 0), std::nullopt},
      {"cut short", truncated, std::nullopt},
      {"length beyond the data", lyingLength, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"not even a header", Bytes{1, 2, 3}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routeReplyInterface(c.bytes.data(), c.bytes.size(), 3), c.expected) << c.name;
}

}  // namespace
}  // namespace zelk::host::posix
