// Parses and translates 100,000 mixed share links (the shallow reader and the
// full proxy-entry translation for each) and prints links per second.
// Goal: at least 200,000 links/s on one core, so a large subscription imports
// without a visible pause. Build with optimisation to measure.
#include "bench/goal_line.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace {

const char* kTemplates[] = {
    "vless://"
    "b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.%d:443?security=reality&pbk="
    "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"
    "&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision&sni=www.example.com#R%d",
    "vless://"
    "b831381d-6324-4d53-ad4f-8cda48b30811@cdn%d.example.com:443?security=tls&type=ws&path=%%2Fws&host=cdn."
    "example.com"
    "&encryption=none&fp=chrome&alpn=h2,http/1.1#W%d",
    "trojan://password@trojan%d.example.com:443?type=grpc&serviceName=svc&sni=t.example.com#T%d",
    "hy2://secret@hy%d.example.com:8443?obfs=salamander&obfs-password=ob&insecure=1&up=50%%20Mbps#H%d",
    "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.%d:8388#S%d",
    "tuic://"
    "b831381d-6324-4d53-ad4f-8cda48b30811:pw@tuic%d.example.com:443?congestion_control=bbr&alpn=h3#U%d",
    "socks5://user:pass@198.51.100.%d:1080#K%d",
    "vmess://"
    "eyJ2IjoiMiIsInBzIjoiVk0iLCJhZGQiOiIxOTguNTEuMTAwLjciLCJwb3J0IjoiNDQzIiwiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMt"
    "YWQ0Zi04"
    "Y2RhNDhiMzA4MTEiLCJhaWQiOiIwIiwic2N5IjoiIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJ2LmV4YW1wbGUuY29t"
    "IiwicGF0aCI6Ii9"
    "2bSIsInRscyI6InRscyIsInNuaSI6InYuZXhhbXBsZS5jb20ifQ==#%d%d",
};

}  // namespace

int main() {
  const int kLinks = zelk::bench::sized(100000, 2000);
  std::vector<QString> links;
  links.reserve(kLinks);
  char buffer[1024];
  for (int i = 0; i < kLinks; ++i) {
    const char* pattern = kTemplates[i % (sizeof kTemplates / sizeof *kTemplates)];
    std::snprintf(buffer, sizeof buffer, pattern, i % 250 + 1, i);
    std::string link(buffer);
    // The vmess payload is fixed; drop the numbers meant for the others' tags.
    if (link.rfind("vmess://", 0) == 0) link = link.substr(0, link.find('#'));
    links.push_back(QString::fromStdString(link));
  }

  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  std::size_t translated = 0;
  for (const QString& link : links) {
    const zelk::ParsedNodeLink parsed = zelk::NodeLinkParser::parse(link);
    zelk::Node node;
    node.name = parsed.name;
    node.link = parsed.link;
    translated += zelk::ProxyLinkParser::parse(node).size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU time is the one-core figure even when the machine is busy with other work.
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  std::printf(
      "%d links: %.3f s wall, %.0f links/s; %.3f s CPU, %.0f links/s on one core (%zu entry members)\n",
      kLinks, seconds, kLinks / seconds, cpuSeconds, kLinks / cpuSeconds, translated);
  zelk::bench::goalLine("links per second on one core", kLinks / cpuSeconds, "links/s", ">", 200000);
  return 0;
}
