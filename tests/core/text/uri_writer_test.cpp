/*
 * Checks how UriWriter turns a UriLink into text, first as whole links and then one component
 * encoder at a time. Each part of a link has its own set of characters that may stay bare, so the
 * same input byte can come out differently in the query, the user info and the fragment. The last
 * test closes the loop: it writes a link, reads it with UriReader and compares the parts, which
 * ties the writer's escaping to what the reader accepts.
 */
#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "core/text/uri_reader.h"
#include "core/text/utf8_text.h"

namespace zelk {
namespace {

TEST(UriWriter, WritesTheParts) {
  // An absent optional and an empty part differ: nullopt user info writes no "@", while ":" (empty
  // user, empty password) still writes ":@". Host letters come out in lower case, but the fragment
  // "N" keeps its case.
  const struct {
    const char* name;
    UriLink link;
    const char* expected;
  } rows[] = {
      {"default port of http is left out",
       {"http", std::string(":"), "Proxy.Example", 80, {{"a", "1"}}, std::string("N")},
       "http://:@proxy.example?a=1#N"},
      {"default port of https is left out", {"https", std::nullopt, "h", 443, {}, std::nullopt}, "https://h"},
      {"https on another port keeps it",
       {"https", std::nullopt, "h", 8443, {}, std::nullopt},
       "https://h:8443"},
      {"other schemes have no default",
       {"trojan", std::string("p"), "192.0.2.1", 443, {}, std::nullopt},
       "trojan://p@192.0.2.1:443"},
      {"IPv6 in brackets",
       {"vless", std::string("u"), "2001:DB8::1", 8443, {}, std::nullopt},
       "vless://u@[2001:db8::1]:8443"},
      {"empty value is the name alone",
       {"x", std::nullopt, "h", 1, {{"sid", ""}, {"b", "c d"}}, std::nullopt},
       "x://h:1?sid&b=c+d"},
      {"host bytes outside the name set",
       {"x", std::nullopt, "Ä/b%", 1, {}, std::nullopt},
       "x://%C3%84%2Fb%25:1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UriWriter::write(row.link), row.expected);
  }
}

TEST(UriWriter, ComponentEncoders) {
  // A space becomes "+" here, so a real plus has to become "%2B" or it would read back as a space.
  EXPECT_EQ(UriWriter::encodeFormComponent("a-._~ b+&=/é"), "a-._~+b%2B%26%3D%2F%C3%A9");
  // The colon is escaped because callers join user and password with a bare ":"; a space is "%20",
  // as "+" has no special meaning here.
  EXPECT_EQ(UriWriter::encodeUserInfoItem("a-_.!~*'() :@/+é"), "a-_.!~*'()%20%3A%40%2F%2B%C3%A9");
  EXPECT_EQ(UriWriter::encodeFragment("a b!$&'()*+,;=:@/?#[]é"), "a%20b!$&'()*+,;=:@/?%23%5B%5D%C3%A9");
  // A "%" that looks like an escape is escaped too, so the name reads back as typed.
  EXPECT_EQ(UriWriter::encodeFragment("100%25 %zz"), "100%2525%20%25zz");
}

// The normalising forms keep an escape that is already there: upper-cased, or
// decoded when it stands for an unreserved character; a lone "%" is escaped.
TEST(UriWriter, NormalisingEncodersKeepEscapes) {
  // Traced: "%25" stays, "%2f" becomes "%2F", "%41" and "%7e" decode to "A" and "~", and the
  // incomplete "%zz" and "%4" get their "%" escaped.
  EXPECT_EQ(UriWriter::encodeFragmentKeepingEscapes("100%25 %2f%41%7e %zz %4"),
            "100%25%20%2FA~%20%25zz%20%254");
  EXPECT_EQ(UriWriter::encodeFragmentKeepingEscapes("a#b:@/?!$&'()*+,;=é"), "a%23b:@/?!$&'()*+,;=%C3%A9");
  // The first colon stays bare as the separator, while "@" and "/" are escaped because either
  // would end the user info early.
  EXPECT_EQ(UriWriter::encodeUserInfoKeepingEscapes("u:p@w/x%2b%"), "u:p%40w%2Fx%2B%25");
}

TEST(UriWriter, RefusesHostsTheReaderWouldRefuse) {
  // Unlike "Ä/b%" above, which is escaped, these throw: a colon is accepted only in a valid IPv6
  // address, and "g" is no hex digit.
  for (const char* bad : {"a:b", "::g", "h\x01", "h\x7f", "a b"}) {
    EXPECT_THROW(UriWriter::encodeHost(bad), FormatError) << bad;
  }
}

// Whatever is written reads back through the strict reader as the same parts.
TEST(UriWriter, ReadsBackThroughUriReader) {
  // The values hold the form syntax itself ("+", "=", "&") and a literal "%41", which would come
  // back as "A" if its "%" were not escaped.
  const std::vector<std::pair<std::string, std::string>> query = {{"path", "/ws?ed=2048"},
                                                                  {"host", "a.example,b.example"},
                                                                  {"x y", "1+1=2&3"},
                                                                  {"empty", ""},
                                                                  {"名", "值 %41"}};
  // The two user info items are encoded separately and joined by a bare colon, so the one inside
  // "p@ss:wörd" cannot be taken for the separator.
  const UriLink link{
      "vless", UriWriter::encodeUserInfoItem("p@ss:wörd") + ":" + UriWriter::encodeUserInfoItem(""),
      "[::1]", 443,
      query,   std::string("Node #1 100%25 中文")};
  UriLink unbracketed = link;
  unbracketed.host = "::1";
  const std::string text = UriWriter::write(unbracketed);
  const UriParts uri = UriReader::read(text);
  EXPECT_EQ(uri.scheme, "vless");
  EXPECT_EQ(uri.host, "::1");
  EXPECT_EQ(uri.port, 443);
  EXPECT_EQ(uri.path, "");
  // The reader hands user info and fragment back still escaped, so they are decoded here;
  // formPairs decodes the query itself.
  EXPECT_EQ(text::percentDecode(uri.userInfo), "p@ss:wörd:");
  EXPECT_EQ(UriReader::formPairs(uri.query), query);
  EXPECT_EQ(text::percentDecode(uri.fragment), "Node #1 100%25 中文");
}

}  // namespace
}  // namespace zelk
