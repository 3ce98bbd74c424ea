#include <gtest/gtest.h>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/uri_reader.h"
#include "features/nodes/models/node_parameter_codec.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/services/node_link_parser.h"

namespace zelk {
namespace {

using P = NodeProtocol;
using ojson = nlohmann::ordered_json;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 32 bytes, in the canonical forms the fields store.
const std::string kKey32 = base64::encode(std::string(32, '\x07'));
const std::string kKey32Url = base64::encodeUrlNoPad(std::string(32, '\x07'));

Node existing(P protocol, const QString& link, const QString& name = QStringLiteral("Mine")) {
  Node node;
  node.id = 1;
  node.name = name;
  node.protocol = protocol;
  node.link = link;
  return node;
}

NodeEditorValues freshValues(P protocol, const NodeEditorValues& changes) {
  NodeEditorValues values = NodeParameterCodec::values(protocol);
  for (const auto& [key, value] : changes) values[key] = value;
  return values;
}

// Builds a link, reads it back the way the program does (the shallow reader,
// then the editor values from the core entry) and returns those values.
NodeEditorValues readBack(P protocol, const NodeEditorValues& values, QString* linkOut = nullptr) {
  const QString link = NodeParameterCodec::build(protocol, values);
  if (linkOut) *linkOut = link;
  const ParsedNodeLink parsed = NodeLinkParser::parse(link);
  EXPECT_EQ(parsed.protocol, protocol) << link.toStdString();
  EXPECT_EQ(parsed.server.toStdString(), values.at("server"));
  EXPECT_EQ(std::to_string(parsed.port), values.at("port"));
  const Node node = existing(protocol, link, QString::fromStdString(values.at("name")));
  return NodeParameterCodec::values(protocol, &node);
}

// Every editable protocol from its initial values plus what is required: the
// link reads back to the same values. The few differences are readers'
// defaults for options the link leaves out (the same connection either way).
TEST(NodeParameterCodec, RoundTripsEveryProtocolFromInitialValues) {
  const struct {
    P protocol;
    NodeEditorValues required;
    NodeEditorValues readerDefaults;
  } rows[] = {
      {P::vlessVision, {{"uuid", kUuid}}, {{"packet-encoding", "xudp"}}},
      {P::vlessReality, {{"uuid", kUuid}, {"reality-opts.public-key", kKey32Url}}, {{"packet-encoding", "xudp"}}},
      {P::trojan, {{"password", "pa:ss@w rd"}}, {{"sni", "node.example"}}},
      {P::vmess, {{"uuid", kUuid}}, {}},
      {P::hysteria2, {{"password", "secret"}}, {{"sni", "node.example"}}},
      {P::tuic, {{"uuid", kUuid}, {"password", "pw"}}, {}},
      {P::shadowsocks, {{"password", "pw/+="}}, {}},
      {P::shadowsocksR, {{"password", "pw"}}, {}},
      {P::socks5, {}, {}},
      {P::http, {}, {}},
      {P::snell, {{"psk", "psk"}}, {}},
      {P::anyTls, {{"password", "pw"}}, {}},
      {P::mieru, {{"username", "u"}, {"password", "p"}}, {}},
      {P::sudoku, {{"key", "k"}}, {}},
      {P::masque, {{"private-key", kKey32}, {"public-key", kKey32}, {"ip", "10.0.0.2/32"}}, {}},
      {P::trustTunnel, {{"username", "u"}, {"password", "p"}}, {}},
      {P::ssh, {{"username", "root"}, {"password", "p"}}, {}},
      {P::wireGuard, {{"private-key", kKey32}, {"public-key", kKey32}, {"ip", "10.0.0.2/32"}}, {}},
  };
  ASSERT_EQ(std::size(rows), NodeParameterSchema::protocols().size());
  for (const auto& row : rows) {
    SCOPED_TRACE(keyUtf8(row.protocol));
    NodeEditorValues input = freshValues(row.protocol, row.required);
    input["name"] = "Node 1 / 节点";
    input["server"] = "node.example";
    ASSERT_TRUE(NodeParameterCodec::errors(row.protocol, input).empty());
    QString link;
    NodeEditorValues expected = input;
    for (const auto& [key, value] : row.readerDefaults) expected[key] = value;
    EXPECT_EQ(readBack(row.protocol, input, &link), expected) << link.toStdString();
  }
}

}  // namespace
}  // namespace zelk
