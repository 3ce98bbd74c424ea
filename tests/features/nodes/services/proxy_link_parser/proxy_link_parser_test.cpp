#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"

namespace zelk {
namespace {

struct GoldenCase {
  const char* what;
  const char* link;
  const char* entry;  // compact JSON, key order included
};
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.what; }

const GoldenCase kGolden[] = {
    {"http_user_without_password", "http://user@192.0.2.10:8080#H",
     R"({"name":"n","type":"http","server":"192.0.2.10","port":8080,"username":"user","tls":false})"},
    {"https_default_port_and_sni_from_host", "https://alice:p%40ss@Proxy.Example.com",
     R"({"name":"n","type":"http","server":"proxy.example.com","port":443,"username":"alice","password":"p@ss","tls":true,"sni":"proxy.example.com"})"},
    {"vless_reality_vision",
     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.5:443?security=reality&pbk=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"
     "&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision&sni=www.example.com#R",
     R"({"name":"n","type":"vless","server":"203.0.113.5","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,"network":"tcp","encryption":"","flow":"xtls-rprx-vision","servername":"www.example.com","client-fingerprint":"chrome","reality-opts":{"public-key":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8","short-id":"6ba85179e30d4fc2"},"packet-encoding":"xudp"})"},
    {"vless_ws_tls_ipv6",
     "vless://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]:8443?security=tls&type=ws&path=%2Fws&host=cdn.example.com"
     "&encryption=none&fp=firefox&alpn=h2,http/1.1&allowInsecure=1",
     R"({"name":"n","type":"vless","server":"2001:db8::1","port":8443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,"network":"ws","encryption":"","client-fingerprint":"firefox","alpn":["h2","http/1.1"],"skip-cert-verify":true,"ws-opts":{"path":"/ws","headers":{"Host":"cdn.example.com"}}})"},
    {"vmess_ws_tls",
     "vmess://eyJ2IjoiMiIsInBzIjoiVk0iLCJhZGQiOiIxOTguNTEuMTAwLjciLCJwb3J0IjoiNDQzIiwiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJhaWQiOiIwIiwic2N5IjoiIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJ2LmV4YW1wbGUuY29tIiwicGF0aCI6Ii92bSIsInRscyI6InRscyIsInNuaSI6InYuZXhhbXBsZS5jb20ifQ==",
     R"({"name":"n","type":"vmess","server":"198.51.100.7","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto","udp":true,"tls":true,"network":"ws","servername":"v.example.com","ws-opts":{"path":"/vm","headers":{"Host":"v.example.com"}}})"},
    {"trojan_grpc_udp_off",
     "trojan://p%40ss@trojan.example.com?type=grpc&serviceName=svc&fp=chrome&udp=false",
     R"({"name":"n","type":"trojan","server":"trojan.example.com","port":443,"password":"p@ss","udp":false,"network":"grpc","sni":"trojan.example.com","client-fingerprint":"chrome","grpc-opts":{"grpc-service-name":"svc"}})"},
    {"hysteria2_obfs_and_aliases",
     "hysteria2://secret@hy.example.com:8443?obfs=salamander&obfs-password=ob&insecure=1&up=50%20Mbps&hop_interval=30",
     R"({"name":"n","type":"hysteria2","server":"hy.example.com","port":8443,"password":"secret","udp":true,"sni":"hy.example.com","skip-cert-verify":true,"up":"50 Mbps","hop-interval":"30","obfs":"salamander","obfs-password":"ob"})"},
    {"tuic_v5",
     "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@tuic.example.com:443?congestion_control=bbr&alpn=h3&udp_relay_mode=native"
     "&reduce_rtt=1&allow_insecure=1&sni=t.example.com",
     R"({"name":"n","type":"tuic","server":"tuic.example.com","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"pw","udp":true,"sni":"t.example.com","alpn":["h3"],"congestion-controller":"bbr","udp-relay-mode":"native","reduce-rtt":true,"skip-cert-verify":true})"},
    {"ss_obfs_plugin_text",
     "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3D192.0.2.7#S",
     R"({"name":"n","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"192.0.2.7"}})"},
    {"ss_sip002_slash_before_query",
     "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388/?plugin=obfs-local%3Bobfs%3Dhttp#S",
     R"({"name":"n","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http"}})"},
    {"ss_v2ray_plugin_text",
     "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388?plugin=v2ray-plugin%3Btls%3Bpath%3D%2Fws",
     R"({"name":"n","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"v2ray-plugin","plugin-opts":{"path":"/ws","tls":true}})"},
    {"ss_own_option_wins_over_plugin_text",
     "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388?plugin=obfs-local%3Bobfs%3Dhttp&plugin-opts.mode=tls",
     R"({"name":"n","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"tls"}})"},
    {"ssr_params_base64",
     "ssr://MTk4LjUxLjEwMC45OjgzODk6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjR0Z6Y3cvP29iZnNwYXJhbT1ZMlJ1TG1WNFlXMXdiR1V1WTI5dCZwcm90b3BhcmFtPU16STZZV0pq",
     R"({"name":"n","type":"ssr","server":"198.51.100.9","port":8389,"protocol":"auth_aes128_md5","cipher":"aes-256-cfb","obfs":"tls1.2_ticket_auth","password":"pass","udp":true,"obfs-param":"cdn.example.com","protocol-param":"32:abc"})"},
    {"socks5_base64_userinfo", "socks5://dXNlcjpwYXNz@127.0.0.1:1080",
     R"({"name":"n","type":"socks5","server":"127.0.0.1","port":1080,"udp":true,"username":"user","password":"pass"})"},
    {"snell_v2_obfs", "snell://psk123@snell.example.com?version=2&obfs=http&obfs-host=bing.com",
     R"({"name":"n","type":"snell","server":"snell.example.com","port":8000,"psk":"psk123","version":2,"udp":false,"obfs-opts":{"mode":"http","host":"bing.com"}})"},
    {"anytls_ints", "anytls://pw@any.example.com?sni=a.example.com&idle-session-timeout=30&insecure=1",
     R"({"name":"n","type":"anytls","server":"any.example.com","port":443,"password":"pw","udp":true,"sni":"a.example.com","skip-cert-verify":true,"idle-session-timeout":30})"},
    {"mieru_port_range_drops_port",
     "mieru://user:pw@mieru.example.com?transport=TCP&port-range=2090-2099&multiplexing=MULTIPLEXING_LOW",
     R"({"name":"n","type":"mieru","server":"mieru.example.com","transport":"TCP","username":"user","password":"pw","udp":false,"port-range":"2090-2099","multiplexing":"MULTIPLEXING_LOW"})"},
    {"sudoku", "sudoku://k3y@sudoku.example.com:8443?padding-min=5&padding-max=20&table-type=prefer_ascii&enable-pure-downlink=true",
     R"({"name":"n","type":"sudoku","server":"sudoku.example.com","port":8443,"key":"k3y","aead-method":"chacha20-poly1305","padding-min":5,"padding-max":20,"table-type":"prefer_ascii","enable-pure-downlink":true})"},
    {"masque_keys_in_query_and_overlay_sni",
     "masque://masque.example.com?private-key=TUFTUVVFLXByaXY%3D&public-key=TUFTUVVFLXB1Yg%3D%3D&ip=172.16.0.2/32&mtu=1280&udp=off"
     "&sni=m.example.com",
     R"({"name":"n","type":"masque","server":"masque.example.com","port":443,"private-key":"TUFTUVVFLXByaXY=","public-key":"TUFTUVVFLXB1Yg==","udp":false,"ip":"172.16.0.2/32","mtu":1280,"sni":"m.example.com"})"},
    {"trusttunnel", "trusttunnel://u:p@tt.example.com?quic=1&health-check=no&congestion_control=bbr&max-streams=8",
     R"({"name":"n","type":"trusttunnel","server":"tt.example.com","port":443,"username":"u","password":"p","health-check":false,"udp":true,"quic":true,"congestion-controller":"bbr","max-streams":8})"},
    {"ssh_password_option", "ssh://root@ssh.example.com:2222?password=pw&host-key=ssh-ed25519%20AAAA",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":2222,"username":"root","password":"pw","host-key":["ssh-ed25519 AAAA"]})"},
    // A key comes as its text; a path (or anything else) is left out.
    {"ssh_key_text_kept",
     "ssh://root@ssh.example.com?private-key=-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0AAAAA%0A-----END%20OPENSSH%20"
     "PRIVATE%20KEY-----%0A&passphrase=pp",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root","private-key":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n","private-key-passphrase":"pp"})"},
    {"ssh_key_path_left_out", "ssh://root@ssh.example.com?private-key=%2Fhome%2Fu%2F.ssh%2Fid_ed25519",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root"})"},
    {"ssh_key_begin_line_only_left_out", "ssh://root@ssh.example.com?key=-----BEGIN%20RSA%20PRIVATE%20KEY-----",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root"})"},
    // The markers must frame the whole value: a path with key text after it
    // or a key with a path after it is no key text.
    {"ssh_key_after_a_path_left_out",
     "ssh://root@ssh.example.com?private-key=%2Fhome%2Fu%2F.ssh%2Fid_ed25519%0A-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----"
     "%0AAAAA%0A-----END%20OPENSSH%20PRIVATE%20KEY-----%0A",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root"})"},
    {"ssh_key_followed_by_a_path_left_out",
     "ssh://root@ssh.example.com?private-key=-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0AAAAA%0A-----END%20OPENSSH%20"
     "PRIVATE%20KEY-----%0A%2Fhome%2Fu%2F.ssh%2Fid_ed25519",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root"})"},
    {"ssh_key_with_another_footer_left_out",
     "ssh://root@ssh.example.com?private-key=-----BEGIN%20OPENSSH%20PRIVATE%20KEY-----%0AAAAA%0A-----END%20RSA%20"
     "PRIVATE%20KEY-----",
     R"({"name":"n","type":"ssh","server":"ssh.example.com","port":22,"username":"root"})"},
    {"wireguard_userinfo_key_and_reserved",
     "wg://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=@wg.example.com?public-key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8%3D"
     "&ip=10.0.0.2/32&allowed-ips=0.0.0.0/0,::/0&reserved=1,2,3&mtu=1420",
     R"({"name":"n","type":"wireguard","server":"wg.example.com","port":51820,"private-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","public-key":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=","ip":"10.0.0.2/32","allowed-ips":["0.0.0.0/0","::/0"],"udp":true,"mtu":1420,"reserved":[1,2,3]})"},
};

class GoldenEntries : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenEntries, TranslatesToTheExactOrderedEntry) {
  EXPECT_EQ(ProxyLinkParser::parse("n", GetParam().link).dump(), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(EveryScheme, GoldenEntries, testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.what); });

std::string entryOf(const char* link) { return ProxyLinkParser::parse("n", link).dump(); }

TEST(ProxyLinkParser, AliasSchemesGiveTheSameEntry) {
  EXPECT_EQ(entryOf("hy2://pw@h.example.com"), entryOf("hysteria2://pw@h.example.com"));
  EXPECT_EQ(entryOf("wg://a@h.example.com"), entryOf("wireguard://a@h.example.com"));
  EXPECT_EQ(entryOf("socks://h.example.com"), entryOf("socks5://h.example.com"));
  EXPECT_EQ(ProxyLinkParser::parse("n", "socks://h.example.com")["type"], "socks5");
  EXPECT_EQ(ProxyLinkParser::parse("n", "socks://h.example.com")["port"], 1080);
}

TEST(ProxyLinkParser, SsBase64FormsGiveTheSameEntry) {
  // The credentials encoded alone, and the whole body encoded (legacy form).
  const std::string plain = entryOf("ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#a");
  EXPECT_EQ(entryOf("ss://YWVzLTI1Ni1nY206cGFzc0AxOTIuMC4yLjE6ODM4OA==#b"), plain);
  EXPECT_EQ(entryOf("ss://aes-256-gcm:pass@192.0.2.1:8388"), plain);
}

TEST(ProxyLinkParser, SsAddressEdges) {
  const auto v6 = ProxyLinkParser::parse("n", "ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::2]:8388");
  EXPECT_EQ(v6["server"], "2001:db8::2");
  EXPECT_EQ(v6["port"], 8388);
  // A port that does not read (here "x") falls back to 443; so does one beyond 65535.
  EXPECT_EQ(ProxyLinkParser::parse("n", "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:x")["port"], 443);
  EXPECT_EQ(ProxyLinkParser::parse("n", "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:99999")["port"], 443);
  // One "/" may close the address; a longer path is no port.
  const auto portOf = [](const char* link) { return ProxyLinkParser::parse("n", link)["port"]; };
  EXPECT_EQ(portOf("ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388/#a"), 8388);
  EXPECT_EQ(portOf("ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::2]:8388/?plugin=v2ray-plugin"), 8388);
  EXPECT_EQ(portOf("ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388/x?plugin=v2ray-plugin"), 443);
}

struct OptionCase {
  const char* what;
  const char* link;
  const char* key;
  const char* value;  // JSON text, or nullptr when the key must be absent
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }

const OptionCase kOptionCases[] = {
    {"reality_without_fp_gets_chrome", "vless://u@h.example.com?security=reality&pbk=k&sid=ab", "client-fingerprint",
     R"("chrome")"},
    {"reality_with_fp_keeps_it", "vless://u@h.example.com?security=reality&fp=safari", "client-fingerprint",
     R"("safari")"},
    {"vision_flow_gets_xudp", "vless://u@h.example.com?flow=xtls-rprx-vision", "packet-encoding", R"("xudp")"},
    {"explicit_packet_encoding_wins", "vless://u@h.example.com?flow=xtls-rprx-vision&packet_encoding=packetaddr",
     "packet-encoding", R"("packetaddr")"},
    {"encryption_none_is_empty", "vless://u@h.example.com?encryption=none", "encryption", R"("")"},
    {"splithttp_is_xhttp", "vless://u@h.example.com?type=splithttp&path=/x&sni=s.example.com", "xhttp-opts",
     R"({"path":"/x","host":"s.example.com"})"},
    {"raw_is_tcp_without_transport", "vless://u@h.example.com?type=raw", "network", R"("tcp")"},
    {"ws_without_path_has_root", "vless://u@h.example.com?type=ws", "ws-opts", R"({"path":"/"})"},
    {"ws_empty_host_has_no_headers", "vless://u@h.example.com?type=ws&host=", "ws-opts", R"({"path":"/"})"},
    {"h2_takes_sni_as_host", "vless://u@h.example.com?type=h2&sni=s.example.com", "h2-opts",
     R"({"path":"/","host":["s.example.com"]})"},
    {"http_transport_lists", "vless://u@h.example.com?type=http&path=/p&host=a.example.com", "http-opts",
     R"({"path":["/p"],"headers":{"Host":["a.example.com"]}})"},
    {"httpupgrade_alias", "vless://u@h.example.com?type=http-upgrade&host=a.example.com", "http-upgrade-opts",
     R"({"path":"/","host":"a.example.com"})"},
    {"allow_insecure_zero_writes_nothing", "trojan://p@h.example.com?allowInsecure=0", "skip-cert-verify", nullptr},
    {"trojan_empty_udp_removes_udp", "trojan://p@h.example.com?udp=", "udp", nullptr},
    // {"add":"a.example.com","port":443,"id":"x","tls":"none"}
    {"vmess_tls_none_is_off", "vmess://eyJhZGQiOiJhLmV4YW1wbGUuY29tIiwicG9ydCI6NDQzLCJpZCI6IngiLCJ0bHMiOiJub25lIn0",
     "tls", "false"},
    {"snell_without_version", "snell://k@h.example.com", "version", "4"},
    {"snell_without_version_has_udp", "snell://k@h.example.com", "udp", "true"},
    {"wireguard_udp_off", "wg://a@h.example.com?udp=off", "udp", "false"},
    {"masque_udp_other_word", "masque://a:b@h.example.com?udp=yes", "udp", "true"},
    {"trusttunnel_udp_off", "trusttunnel://u:p@h.example.com?udp=off", "udp", "false"},
    {"wireguard_blank_key_repaired", "wg://h.example.com?private_key=ab+cd", "private-key", R"("ab+cd")"},
    {"wireguard_schema_key_with_raw_plus",
     "wg://h.example.com?private-key=AAAA+AAAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBk=", "private-key",
     R"("AAAA+AAAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBk=")"},
    {"reality_public_key_stays_url_safe",
     "vless://u@h.example.com?security=reality&reality-opts.public-key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8%3D",
     "reality-opts", R"({"public-key":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8","short-id":""})"},
    {"wireguard_psk_url_safe_to_standard",
     "wg://a@h.example.com?pre-shared-key=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8", "pre-shared-key",
     R"("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")"},
    {"alpn_list", "anytls://p@h.example.com?alpn=h2,http/1.1", "alpn", R"(["h2","http/1.1"])"},
    {"tuic_token_drops_uuid", "tuic://u:p@h.example.com?token=t0k", "uuid", nullptr},
    {"tuic_token_drops_password", "tuic://u:p@h.example.com?token=t0k", "password", nullptr},
    {"mieru_lower_case_tcp", "mieru://u:p@h.example.com?transport=tcp", "transport", R"("TCP")"},
    {"mieru_empty_port_range_keeps_port", "mieru://u:p@h.example.com?port-range=", "port", "2999"},
    {"nested_dotted_option", "vless://u@h.example.com?ws-opts.headers.Host=x.example.com", "ws-opts",
     R"({"headers":{"Host":"x.example.com"}})"},
    {"http_headers_option", "http://h.example.com?headers=X-A%3D1%0AX-B%3D2", "headers", R"({"X-A":"1","X-B":"2"})"},
    {"pin_replaces_skip_cert_verify",
     "trojan://p@h.example.com?allowInsecure=1&pcs=AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
     "89:AB:CD:EF:01:23:45:67:89",
     "fingerprint", R"("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789")"},
    {"pin_removes_skip_cert_verify",
     "trojan://p@h.example.com?allowInsecure=1&pinSHA256=abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
     "skip-cert-verify", nullptr},
    {"uri_port_zero_is_the_default", "http://h.example.com:0", "port", "80"},
};

class OptionEdges : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionEdges, GiveTheExpectedMember) {
  const auto entry = ProxyLinkParser::parse("n", GetParam().link);
  if (!GetParam().value) {
    EXPECT_FALSE(entry.contains(GetParam().key)) << entry.dump();
  } else {
    ASSERT_TRUE(entry.contains(GetParam().key)) << entry.dump();
    EXPECT_EQ(entry[GetParam().key].dump(), GetParam().value);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, OptionEdges, testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ProxyLinkParser, PinComesLast) {
  const auto entry = ProxyLinkParser::parse(
      "n", "hy2://p@h.example.com?pinSHA256=abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789&obfs=gecko");
  EXPECT_EQ(entry.items().begin().key(), "name");
  EXPECT_EQ((--entry.end()).key(), "fingerprint");
}

TEST(ProxyLinkParser, VmessPortAsTextOrNumber) {
  // {"add":"a.example.com","port":443,"id":"x"} and the same with "port":"443".
  const std::string number = entryOf("vmess://eyJhZGQiOiJhLmV4YW1wbGUuY29tIiwicG9ydCI6NDQzLCJpZCI6IngifQ");
  EXPECT_EQ(entryOf("vmess://eyJhZGQiOiJhLmV4YW1wbGUuY29tIiwicG9ydCI6IjQ0MyIsImlkIjoieCJ9"), number);
  // "tls":"" gives false.
  EXPECT_EQ(ProxyLinkParser::parse("n", "vmess://eyJhZGQiOiJhLmV4YW1wbGUuY29tIiwicG9ydCI6NDQzLCJpZCI6IngiLCJ0bHMiOiIifQ")["tls"],
            false);
}

struct FailureCase {
  const char* what;
  const char* link;
  const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

const FailureCase kFailures[] = {
    {"blank_link", "   ", "节点 n 缺少分享链接"},
    {"unknown_scheme", "foo://bar", "不支持的节点协议: foo"},
    {"scheme_prefixes_are_case_sensitive", "VLESS://u@h", "不支持的节点协议: VLESS"},
    {"uri_without_host", "trojan://p@:443", "节点链接格式无效"},
    {"vmess_not_an_object", "vmess://WzEsMl0", "VMess 链接不是有效 JSON"},  // [1,2]
    {"vmess_port_zero", "vmess://eyJhZGQiOiJhIiwicG9ydCI6MCwiaWQiOiJ4In0", "VMess 链接缺少 uuid、服务器或端口"},
    {"vmess_port_out_of_range", "vmess://eyJhZGQiOiJhIiwicG9ydCI6NzAwMDAsImlkIjoieCJ9",
     "VMess 链接缺少 uuid、服务器或端口"},
    {"vmess_bad_base64", "vmess://%%%", "Invalid base64 data"},
    {"vmess_with_tag_still_decodes_before_hash", "vmess://WzEsMl0#tag", "VMess 链接不是有效 JSON"},
    {"vless_without_uuid", "vless://@h.example.com", "VLESS 链接缺少 uuid 或服务器地址"},
    {"trojan_without_password", "trojan://h.example.com", "Trojan 链接缺少密码或服务器地址"},
    {"ssr_too_few_fields", "ssr://YTpiOmM", "SSR 链接格式无效"},  // a:b:c
    {"ssr_not_base64", "ssr://!!", "SSR 链接格式无效"},
    {"ss_without_cipher", "ss://:pw@192.0.2.1:8388", "Shadowsocks 链接格式无效"},
    {"ss_without_host", "ss://YWVzLTI1Ni1nY206cGFzcw@:8388", "Shadowsocks 链接格式无效"},
    {"pin_of_63_digits", "trojan://p@h?pcs=abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678",
     "证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint"},
    {"pin_tested_before_scheme", "trojan://@h?pcs=zz",
     "证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint"},
    {"bad_percent_escape_in_query", "trojan://p@h?sni=%zz", "Illegal percent encoding in URI"},
    {"bad_percent_escape_in_userinfo", "trojan://p%4@h", "Illegal percent encoding in URI"},
    {"port_out_of_range", "trojan://p@h:65536", "Invalid port"},
    {"unbracketed_ipv6", "trojan://p@2001:db8::1:443", "IPv6 host must be enclosed in brackets"},
    {"control_character_in_host", "trojan://p@h\x01x:443", "Invalid character in URI authority"},
    {"bad_choice_from_overlay", "vless://u@h?flow=nope", "Select a supported value / 请选择支持的值"},
    {"bad_boolean_from_overlay", "trojan://p@h?udp=maybe", "Boolean / 布尔值"},
    {"bad_integer_from_overlay", "wg://k@h?mtu=100", "Integer / 整数 576–65535"},
    // {"add":"a.example.com","port":443,"id":"x","tls":"maybe"}: only "none" joins "tls" and the empty text.
    {"vmess_tls_other_word", "vmess://eyJhZGQiOiJhLmV4YW1wbGUuY29tIiwicG9ydCI6NDQzLCJpZCI6IngiLCJ0bHMiOiJtYXliZSJ9",
     "Boolean / 布尔值"},
    {"mieru_unknown_transport", "mieru://u:p@h?transport=quic", "Select a supported value / 请选择支持的值"},
};

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, FailWithTheirMessage) {
  try {
    const auto entry = ProxyLinkParser::parse("n", GetParam().link);
    FAIL() << "translated to " << entry.dump();
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Failures, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ProxyLinkParser, HostileVmessPayloadsFailCleanly) {
  // Deep nesting is refused before parsing; a huge flat object is fine.
  std::string deep(100000, '[');
  std::string link = "vmess://" + QByteArray::fromStdString(deep).toBase64().toStdString();
  EXPECT_THROW(ProxyLinkParser::parse("n", link), FormatError);
  std::string wide = "{\"add\":\"a\",\"port\":1,\"id\":\"x\"";
  for (int i = 0; i < 20000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  link = "vmess://" + QByteArray::fromStdString(wide).toBase64().toStdString();
  EXPECT_EQ(ProxyLinkParser::parse("n", link)["server"], "a");
}

TEST(ProxyLinkParser, MegabyteLinksStayLinear) {
  // 100,000 distinct options (about 1.5 MB) and a megabyte of junk in the path.
  std::string link = "trojan://p@h.example.com/" + std::string(1 << 20, 'x') + "?";
  // Appended piece by piece: GCC 12 at -O3 warns falsely on "k" + a temporary string.
  for (int i = 0; i < 100000; ++i) link.append("k").append(std::to_string(i)).append("=v&");
  link += "sni=s.example.com";
  EXPECT_EQ(ProxyLinkParser::parse("n", link)["sni"], "s.example.com");
}

TEST(ProxyLinkParser, NodeOverloadReadsNameAndLink) {
  Node node;
  node.name = QStringLiteral("节点 A");
  node.link = QStringLiteral("  socks5://h.example.com#x  ");
  const auto entry = ProxyLinkParser::parse(node);
  EXPECT_EQ(entry["name"], "节点 A");
  EXPECT_EQ(entry["server"], "h.example.com");
}

}  // namespace
}  // namespace zelk
