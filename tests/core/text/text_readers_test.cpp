#include <gtest/gtest.h>

#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/ip_literal.h"
#include "core/text/uri_reader.h"
#include "core/text/utf8_text.h"

namespace zelk {
namespace {

TEST(UriReader, ReadsTheParts) {
  const std::string link = "trojan://p%40ss:x@Host.Example.COM:8443/path?a=1&b=%20c+d#Name%20X";
  const UriParts uri = UriReader::read(link);
  EXPECT_EQ(uri.scheme, "trojan");
  EXPECT_EQ(uri.userInfo, "p%40ss:x");
  EXPECT_EQ(uri.host, "host.example.com");
  EXPECT_EQ(uri.port, 8443);
  EXPECT_EQ(uri.path, "/path");
  EXPECT_EQ(uri.query, "a=1&b=%20c+d");
  EXPECT_EQ(uri.fragment, "Name%20X");

  // The userinfo ends at the last "@" of the authority; "#" ends the query.
  const std::string twoAts = "x://a@b@h?q#f?g";
  const UriParts odd = UriReader::read(twoAts);
  EXPECT_EQ(odd.userInfo, "a@b");
  EXPECT_EQ(odd.host, "h");
  EXPECT_EQ(odd.query, "q");
  EXPECT_EQ(odd.fragment, "f?g");
  EXPECT_FALSE(odd.port);

  const std::string v6 = "x://[2001:DB8::1]:0";
  EXPECT_EQ(UriReader::read(v6).host, "2001:db8::1");
  EXPECT_FALSE(UriReader::read(v6).port);  // port 0 counts as none
}

TEST(UriReader, RefusesMalformedAuthorities) {
  for (const char* bad :
       {"://h", "1x://h", "x y://h", "x://h:65536", "x://h:12a", "x://::1:443", "x://[::1", "x://[::g]:1",
        "x://[::1]x", "x://h\x7f", "x://h\t", "x://h<>", "x://h%zz", "x://h%00", "x://a%20b",
        // Escapes that decode to a separator would name another host.
        "x://evil.com%2f.good.com:1", "x://user%40evil.com:1", "x://evil.com%3a80:1", "x://a%2Fb",
        "x://a%40b"}) {
    EXPECT_THROW(UriReader::read(bad), FormatError) << bad;
  }
  // Non-ASCII hosts and blanks outside the authority are taken.
  EXPECT_EQ(UriReader::read("x://例子.测试:1#a b").host, "例子.测试");
}

TEST(UriReader, FormPairsLikeHtmlForms) {
  const auto pairs = UriReader::formPairs("a=1&&b&=x&c=%E4%BD%A0+%2B&a=2&d=e=f");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "你 +"}, {"a", "2"}, {"d", "e=f"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_THROW(UriReader::formPairs("a=%4"), FormatError);
  EXPECT_THROW(UriReader::formPairs("a=%C3%28"), FormatError);  // not UTF-8
}

TEST(Base64Codec, StrictAndAnyAlphabet) {
  EXPECT_EQ(base64::decodeStrict("aGk="), "hi");
  EXPECT_EQ(base64::decodeStrict(""), "");
  for (const char* bad : {"aGk", "aG k=", "aGk=aGk=", "a===", "aG-_", "aGk\n"})
    EXPECT_FALSE(base64::decodeStrict(bad)) << bad;
  EXPECT_EQ(base64::decodeAny("aGk"), "hi");
  EXPECT_EQ(base64::decodeAny("-_8"), base64::decodeStrict("+/8="));
  EXPECT_FALSE(base64::decodeAny("aGk=="));  // padding that does not fit
  EXPECT_FALSE(base64::decodeAny("a"));
  EXPECT_EQ(base64::encode("hi?"), "aGk/");
  EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64::encodeUrlNoPad("\xfb\xff"), "-_8");
}

TEST(IpLiteral, Forms) {
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.2"})
    EXPECT_TRUE(text::isIpv4Literal(ok)) << ok;
  for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "01234.1.1.1", "", "a.b.c.d",
                          "010.0.0.1", "10.0.0.00", "10.1"})
    EXPECT_FALSE(text::isIpv4Literal(bad)) << bad;
  for (const char* ok : {"::", "::1", "fd00::2", "2001:db8:0:0:0:0:0:1", "::ffff:192.0.2.1", "1::"})
    EXPECT_TRUE(text::isIpv6Literal(ok)) << ok;
  for (const char* bad : {":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:2", "fe80::1%eth0",
                          "1:", "::ffff:192.0.2.01"})
    EXPECT_FALSE(text::isIpv6Literal(bad)) << bad;
}

TEST(Utf8Text, TrimIntegersAndCase) {
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic and no-break spaces
  EXPECT_EQ(text::trim("\xEF\xBB\xBF"), "");
  EXPECT_EQ(text::parseInteger(" 443 "), 443);
  EXPECT_EQ(text::parseInteger("-0x1F"), -31);
  EXPECT_EQ(text::parseInteger("+7"), 7);
  EXPECT_EQ(text::parseInteger("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(text::parseInteger("9223372036854775808"));
  EXPECT_FALSE(text::parseInteger("1.0"));
  EXPECT_FALSE(text::parseInteger("0x"));
  EXPECT_FALSE(text::parseWholeNumber("0x10"));
  EXPECT_FALSE(text::parseWholeNumber(" 1"));
  EXPECT_EQ(text::toLower("ABC"), "abc");
  EXPECT_EQ(text::toUpper("tcp"), "TCP");
  EXPECT_EQ(text::utf16Length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
}

}  // namespace
}  // namespace zelk
