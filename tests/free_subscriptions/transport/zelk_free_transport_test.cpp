/*
 * Tests the free subscription transport from its cryptography up to whole fetches. Fixed vectors
 * pin the key derivation, signatures and decryption, and tables of malformed input pin which error
 * each one gives. The transport fixture joins client and fake server in memory on one fake clock,
 * so that a test can alter a single reply, status or setting and look at the outcome. The sender
 * fixture uses a real local HTTP server to test redirects, the size limit and the time limit. The
 * last test joins both halves and sends signed requests over that local connection to the fake
 * server.
 */
#include <cstdio>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/api/maker_api_origin.h"
#include "core/base/error_text.h"
#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "free_subscriptions/transport/free_transport_crypto.h"
#include "tests/core/api/local_http_server.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/free_subscriptions/transport/fake_free_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using PlainJson = nlohmann::json;

// The path is built from a macro that must be defined as a string literal when compiling. If the
// file cannot be read, parsing throws and the calling test fails.
PlainJson vectors() {
  std::ifstream in(ZELK_SOURCE_DIR "/tests/free_subscriptions/transport/data/transport_vectors.json");
  return PlainJson::parse(in);
}

std::string bytesOf(const PlainJson& v, const char* name) {
  // Dereferenced without a check: the named member must exist and hold valid base64url.
  return *freecrypto::decode(v[name].get<std::string>());
}

// The outcome of a finished result: its error text, or empty on success.
template <typename T>
QString failureOf(const SharedResult<T>& result) {
  // The error is read only after the result has been given the chance to finish. A result that
  // does not finish marks the test as failed without stopping it.
  EXPECT_TRUE(test::settle(result));
  return errorText(result.error());
}

// The fake server calls the same freecrypto functions as the client, so a mistake in them could
// cancel out between the two sides. Fixed values from a data file show such a mistake. The steps
// follow the chain of keys: the shared key signs the session request and gives the session key,
// which signs the resource request and gives the response key.
TEST(FreeTransportCryptoTest, MatchesKnownAnswersMadeOutsideTheClient) {
  const PlainJson v = vectors();
  const std::string key = bytesOf(v, "key");
  // Everything below derives from this key, so a wrong length ends the test here.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(freecrypto::sha256Hex(""), v["sha256_empty"].get<std::string>());
  EXPECT_EQ(freecrypto::sha256Hex("{}"), v["sha256_braces"].get<std::string>());
  const std::string sessionCanonical = v["session_canonical"];
  EXPECT_EQ(freecrypto::encode(freecrypto::mac(key, sessionCanonical)), v["session_signature"]);
  // The label and token are joined by a line feed, the same form that the fake server's
  // sessionKey() uses.
  const std::string sessionKey =
      freecrypto::mac(key, v["labels"]["session"].get<std::string>() + "\n" + v["token"].get<std::string>());
  EXPECT_EQ(freecrypto::encode(sessionKey), v["session_key"]);
  const std::string resourceCanonical = v["resource_canonical"];
  EXPECT_EQ(freecrypto::encode(freecrypto::mac(sessionKey, resourceCanonical)), v["resource_signature"]);
  EXPECT_EQ(freecrypto::encode(freecrypto::mac(sessionKey, v["labels"]["response"].get<std::string>())),
            v["response_key"]);

  // Builds an envelope around one of the sealed texts in the vectors; the two share one IV, so
  // only the ciphertext member differs.
  const auto envelope = [&v](const char* field) {
    return PlainJson{{"v", 1}, {"alg", "A256GCM"}, {"iv", v["iv"]}, {"ciphertext", v[field]}}.dump();
  };
  const std::string label = v["labels"]["response"];
  EXPECT_EQ(ZelkFreeTransport::decryptResponse(envelope("ciphertext"), sessionKey, resourceCanonical, label),
            QString::fromStdString(v["plaintext"].get<std::string>()));
  // Sixteen bytes are the tag alone: the empty text.
  EXPECT_EQ(
      ZelkFreeTransport::decryptResponse(envelope("empty_ciphertext"), sessionKey, resourceCanonical, label),
      QString());
  // The request text is the additional data: a reply for another request (one
  // more second on its clock) does not open.
  std::string other = resourceCanonical;
  // Replaces the ten digits of the time in the signed text. If the vectors no longer hold this
  // number, find() gives no position and replace() throws, so the test cannot pass by leaving the
  // text unchanged.
  other.replace(other.find("1765800001"), 10, "1765800002");
  EXPECT_THROW(ZelkFreeTransport::decryptResponse(envelope("ciphertext"), sessionKey, other, label),
               std::runtime_error);
}

// Envelopes as the server writes them are read without a JSON document; any
// other form is read by the JSON reader. Either way the outcome is the one
// JSON gives: escapes, blanks, other members and repeated members count,
// anything that is not JSON fails with the reader's error.
TEST(FreeTransportCryptoTest, EnvelopesAreReadAsJsonReadsThem) {
  const PlainJson v = vectors();
  const std::string key = bytesOf(v, "key");
  const std::string sessionKey =
      freecrypto::mac(key, v["labels"]["session"].get<std::string>() + "\n" + v["token"].get<std::string>());
  const std::string canonical = v["resource_canonical"];
  const std::string label = v["labels"]["response"];
  // The values carry their own quotes because the bodies below are put together as raw text.
  // Building them through a JSON library would tidy away the blanks, repeated members and errors
  // under test.
  const std::string iv = "\"" + v["iv"].get<std::string>() + "\"";
  const std::string sealed = v["ciphertext"].get<std::string>();
  const std::string ciphertext = "\"" + sealed + "\"";
  // The first character written as a JSON escape.
  char escape[8];
  // Writes six characters and the closing zero, seven of the eight bytes. For a first character
  // 'A' this is a backslash followed by u0041, which a JSON reader turns back into 'A'.
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(sealed[0]));
  const std::string escaped = "\"" + std::string(escape) + sealed.substr(1) + "\"";
  const QString plaintext = QString::fromStdString(v["plaintext"].get<std::string>());
  // The whole message for a body that is valid JSON but breaks the rules of the envelope.
  const QString invalid = QStringLiteral("Invalid encrypted subscription");
  // Only a part of the reader's message, since the rest of it depends on where and why reading
  // stopped.
  const QString notJson = QStringLiteral("parse error");
  // One body and what reading it must give. With repeated members the last one decides: version 2
  // then 1 opens, 1 then -1 does not. The version must be an integer, so 1.0 and 1e0 are refused
  // although they equal 1.
  struct Case {
    const char* name;
    std::string body;
    QString outcome;  // the text, or a part of the error
  } cases[] = {
      {"as written", R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       plaintext},
      {"blanks",
       " {\n\t\"v\" : 1 ,\r\n \"alg\":\"A256GCM\", \"iv\":" + iv + ", \"ciphertext\" :" + ciphertext + " }\n",
       plaintext},
      {"escaped ciphertext", R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + escaped + "}",
       plaintext},
      {"escaped name", R"({"\u0076":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       plaintext},
      {"other members",
       R"({"x":{"y":[1.5,true,null]},"v":1,"alg":"A256GCM","n":-7,"iv":)" + iv + R"(,"ciphertext":)" +
           ciphertext + "}",
       plaintext},
      {"later version counts",
       R"({"v":2,"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}", plaintext},
      {"later ciphertext counts",
       R"({"ciphertext":"AAAA","v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       plaintext},
      {"version 1.0", R"({"v":1.0,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       invalid},
      {"version 1e0", R"({"v":1e0,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       invalid},
      {"version a text", R"({"v":"1","alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       invalid},
      {"later version wrong",
       R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + R"(,"v":-1})", invalid},
      {"no version", R"({"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}", invalid},
      {"empty object", "{}", invalid},
      {"leading zero", R"({"v":01,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}",
       notJson},
      {"trailing comma", R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + ",}",
       notJson},
      {"more after the object",
       R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + "}x", notJson},
      {"cut short", R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + sealed, notJson},
      {"control character",
       R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + ",\"n\":\"a\tb\"}",
       notJson},
      {"bytes that are no UTF-8",
       R"({"v":1,"alg":"A256GCM","iv":)" + iv + R"(,"ciphertext":)" + ciphertext + ",\"n\":\"\xC3\x28\"}",
       notJson},
  };
  for (const Case& c : cases) {
    // Holds either the decrypted text or the error message, so a single column in the table can
    // describe both.
    QString outcome;
    try {
      outcome = ZelkFreeTransport::decryptResponse(c.body, sessionKey, canonical, label);
    } catch (const std::exception& e) {
      outcome = QString::fromUtf8(e.what());
    }
    // Reader errors are matched by a part of their text, the other outcomes in full.
    if (c.outcome == notJson) {
      EXPECT_TRUE(outcome.contains(notJson)) << c.name << ": " << outcome.toStdString();
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
}

// Padding may be left out, but if present it must complete a group of four. Two leftover
// characters give one byte and three give two, while a single one cannot hold a byte and is
// refused. For example \"-_8\" carries 18 bits: 16 make the bytes fb ff and the last two are
// dropped.
TEST(FreeTransportCryptoTest, Base64UrlIsReadStrictly) {
  struct Case {
    const char* name;
    const char* text;
    // No value means the text is refused, which differs from the empty string that the empty text
    // gives.
    std::optional<std::string> bytes;
  } cases[] = {
      {"unpadded", "-_8", std::string("\xfb\xff")},
      {"padded alike", "-_8=", std::string("\xfb\xff")},
      {"two pads", "QQ==", std::string("A")},
      {"empty", "", std::string()},
      {"standard plus", "+_8", std::nullopt},
      {"standard slash", "/_8=", std::nullopt},
      {"blank inside", "QQ Q", std::nullopt},
      {"line feed", "QQ==\n", std::nullopt},
      {"one leftover", "QUJDR", std::nullopt},
      {"wrong padding", "QQ=", std::nullopt},
      {"three pads", "Q===", std::nullopt},
      {"pad in middle", "Q=Q=", std::nullopt},
      {"several quads", "QUJDREVG", std::string("ABCDEF")},
      {"three left over", "QUJDREU", std::string("ABCDE")},
      {"bad in a later quad", "QUJDRE.G", std::nullopt},
      {"bad in the leftover", "QUJDR.U", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(freecrypto::decode(c.text), c.bytes) << c.name;
  // The encoder leaves the padding out, which matters because signatures are compared as encoded
  // text.
  EXPECT_EQ(freecrypto::encode(std::string("\xfb\xff")), "-_8");
}

// Joins a transport to the fake server without a network. The order of the members matters: the
// server needs the clock and settings, and the transport needs all three. The transport asks for
// the settings through a function, so a test can change them after construction, while the server
// keeps the copy it was built with.
class FreeTransportTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FreeTransportSettings settings = test::fakeFreeSettings();
  test::FakeFreeServer server{clock, settings};
  ZelkFreeTransport transport{[this] { return settings; }, clock, server.send()};

  // Gives the error text of a fetch, or empty text on success. The decrypted text is not returned,
  // so tests that need it call the transport themselves.
  QString fetch() {
    return failureOf(transport.fetchVerifiedSubscription(
        QStringLiteral("https://api.zelk.test/api/client/free-subscriptions/verified"), server.send()));
  }
};

TEST_F(FreeTransportTest, FetchSignsBothRequestsAndDecryptsTheResource) {
  server.plaintext = "trojan://a@b:443#名";
  // The blanks around the address, the explicit default port, a managed host other than the API
  // host and the \"secure\" path must all be accepted.
  SharedResult<QString> result = transport.fetchVerifiedSubscription(
      QStringLiteral(" https://sub.zelk.test:443/api/client/free-subscriptions/secure/verified "),
      server.send());
  ASSERT_TRUE(test::settle(result));
  // The text has a character outside ASCII, so it also shows that the decrypted bytes are read as
  // UTF-8.
  EXPECT_EQ(result.get(), QString::fromUtf8("trojan://a@b:443#名"));
  EXPECT_TRUE(server.failures.empty()) << server.failures.front();
  // One request for the session and one for the resource; the lines below index both, so another
  // count stops the test.
  ASSERT_EQ(server.seen.size(), 2u);
  // Whatever managed address was named, both requests go to the API host.
  EXPECT_EQ(server.seen[0].path, QStringLiteral("/api/client/free-subscriptions/secure/session"));
  EXPECT_EQ(server.seen[1].path, QStringLiteral("/api/client/free-subscriptions/secure/verified"));
  // The first line feed ends the nonce and the second ends the empty session line. The body of a
  // session request is the two characters {}, not nothing.
  EXPECT_TRUE(server.seen[0].canonical.ends_with("\n\n" + freecrypto::sha256Hex("{}")));
  // The resource request is signed with the token on its session line and the hash of an empty
  // body.
  EXPECT_TRUE(server.seen[1].canonical.ends_with(server.token + "\n" + freecrypto::sha256Hex("")));
  // Each request needs a nonce of its own, even though the fake clock gives both the same time.
  EXPECT_NE(server.seen[0].headers.value("X-Zelk-Nonce"), server.seen[1].headers.value("X-Zelk-Nonce"));
  // 32 bytes in unpadded base64url: 30 bytes make 40 characters and the last two make 3.
  EXPECT_EQ(server.seen[1].headers.value("X-Zelk-Signature").size(), 43);
}

TEST_F(FreeTransportTest, CatalogGivesTheSubscriptionsListOrRefusesTheDocument) {
  // Members beside the list are allowed and are left out of the result.
  server.plaintext = R"({"subscriptions":[{"id":1,"name":"A","url":"https://a.test/s"}],"other":2})";
  SharedResult<nlohmann::ordered_json> list = transport.catalog();
  ASSERT_TRUE(test::settle(list));
  EXPECT_EQ(list.get().dump(), R"([{"id":1,"name":"A","url":"https://a.test/s"}])");
  // These texts are sealed properly and open, but do not hold a list under \"subscriptions\". Even
  // the one that is not JSON gives the catalog's own message rather than the reader's.
  for (const char* plain : {R"({"subscriptions":{}})", "[]", "not json", R"({"other":[]})"}) {
    server.plaintext = plain;
    EXPECT_EQ(failureOf(transport.catalog()), QStringLiteral("Invalid free catalog")) << plain;
  }
}

TEST_F(FreeTransportTest, SessionRepliesOutsideTheRulesAreRefused) {
  struct Case {
    const char* name;
    // Takes the server's time because the expiry must be judged against the clock of the running
    // test.
    std::function<PlainJson(std::int64_t now)> reply;
  } cases[] = {
      {"expires now",
       [](std::int64_t now) {
         // The expiry must lie after the present second; equal to it is already too late.
         return PlainJson{{"version", 1}, {"token", "t"}, {"expires_at", now}};
       }},
      {"expires real",
       [](std::int64_t now) {
         // This moment lies in the future, so it is the number's kind that gets it refused, not
         // its value. The same goes for the text in the next case.
         return PlainJson{{"version", 1}, {"token", "t"}, {"expires_at", static_cast<double>(now) + 60.5}};
       }},
      {"expires text",
       [](std::int64_t now) {
         return PlainJson{{"version", 1}, {"token", "t"}, {"expires_at", std::to_string(now + 60)}};
       }},
      {"token empty",
       [](std::int64_t now) {
         return PlainJson{{"version", 1}, {"token", ""}, {"expires_at", now + 60}};
       }},
      {"token 513",
       [](std::int64_t now) {
         // One character over the longest token accepted; the end of this test covers the limit
         // itself.
         return PlainJson{{"version", 1}, {"token", std::string(513, 't')}, {"expires_at", now + 60}};
       }},
      {"version 2",
       [](std::int64_t now) {
         return PlainJson{{"version", 2}, {"token", "t"}, {"expires_at", now + 60}};
       }},
      {"version real",
       [](std::int64_t now) {
         // JSON keeps 1.0 as a real number, and only the integer 1 is accepted as the version.
         return PlainJson{{"version", 1.0}, {"token", "t"}, {"expires_at", now + 60}};
       }},
      {"a list", [](std::int64_t) { return PlainJson::array(); }},
  };
  for (const Case& c : cases) {
    // The override refers to the loop's case, so it must be replaced before a fetch is made after
    // the loop.
    server.sessionReply = [&c](std::int64_t now) { return c.reply(now).dump(); };
    EXPECT_EQ(fetch(), QStringLiteral("Invalid free subscription session")) << c.name;
  }
  // A session reply that is not JSON at all passes on the reader's error instead of the session
  // message.
  server.sessionReply = [](std::int64_t) { return std::string("<html>"); };
  EXPECT_TRUE(fetch().contains(QStringLiteral("parse error"))) << fetch().toStdString();
  // 512 characters is the longest token accepted.
  server.token = std::string(512, 'k');
  // Without the override the server sends its own reply with the long token and derives the
  // session key from it, so the whole fetch has to work with that token.
  server.sessionReply = {};
  EXPECT_EQ(fetch(), QString());
}

TEST_F(FreeTransportTest, EnvelopesOutsideTheRulesAreRefused) {
  // The defaults are the valid version and algorithm, so a case needs to name only what it
  // changes.
  const auto make = [](PlainJson iv, PlainJson sealed, PlainJson v = 1, PlainJson alg = "A256GCM") {
    return PlainJson{{"v", v}, {"alg", alg}, {"iv", iv}, {"ciphertext", sealed}}.dump();
  };
  // Sixteen bytes are the shortest ciphertext allowed, just a tag. As this is no genuine tag, a
  // case that got past the format checks would give the authentication error instead, and the
  // comparison would show it.
  const std::string sixteen = freecrypto::encode(std::string(16, 'x'));
  const std::string twelve = freecrypto::encode(std::string(12, 'i'));
  // Each body breaks one rule. The IV in the standard alphabet, for example, has 16 characters and
  // so the right length for 12 bytes; only its plus sign is wrong.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"iv of 11 bytes", make(freecrypto::encode(std::string(11, 'i')), sixteen)},
      {"iv of 13 bytes", make(freecrypto::encode(std::string(13, 'i')), sixteen)},
      {"ciphertext of 15 bytes", make(twelve, freecrypto::encode(std::string(15, 'x')))},
      {"standard base64 in iv", make("aWlpaWlpaWlp+Wlp", sixteen)},
      {"blank in ciphertext", make(twelve, sixteen + " ")},
      {"version 2", make(twelve, sixteen, 2)},
      {"other algorithm", make(twelve, sixteen, 1, "A128GCM")},
      {"iv a number", make(12, sixteen)},
      {"a list", "[]"},
  };
  for (const Case& c : cases) {
    server.resourceReply = [&c](const std::string&, const std::string&) { return c.body; };
    EXPECT_EQ(fetch(), QStringLiteral("Invalid encrypted subscription")) << c.name;
  }

  // A changed tag and bytes that are no UTF-8 fail as the cipher and the
  // decoder say, not as a format problem.
  server.resourceReply = [this](const std::string& key, const std::string& canonical) {
    // Starts from an envelope that is right for this request, so the changed bit is the only thing
    // that can make it fail.
    PlainJson e = PlainJson::parse(server.envelope(key, canonical, "payload"));
    std::string sealed = *freecrypto::decode(e["ciphertext"].get<std::string>());
    // The tag is at the end: \"payload\" gives 7 bytes of ciphertext and 16 of tag, and this flips
    // the lowest bit of the 23rd byte.
    sealed.back() ^= 1;
    e["ciphertext"] = freecrypto::encode(sealed);
    return e.dump();
  };
  EXPECT_EQ(fetch(), QStringLiteral("Encrypted subscription failed authentication"));
  server.resourceReply = [this](const std::string& key, const std::string& canonical) {
    // The byte C3 opens a two-byte character, but 28 cannot continue one. The text is sealed as it
    // is, so decryption succeeds and the UTF-8 check after it must refuse.
    return server.envelope(key, canonical, "bad \xC3\x28 bytes");
  };
  EXPECT_EQ(fetch(), QStringLiteral("Decrypted subscription is not valid UTF-8"));
  // Sealed for another request: the time and nonce are in the additional data.
  server.resourceReply = [this](const std::string& key, const std::string& canonical) {
    // The key is the right one and only the additional data differs, so this shows that the client
    // ties a reply to its own request.
    return server.envelope(key, canonical + "x", "payload");
  };
  EXPECT_EQ(fetch(), QStringLiteral("Encrypted subscription failed authentication"));
  server.resourceReply = [this](const std::string& key, const std::string& canonical) {
    // Empty text with a genuine tag is a success, not a missing reply.
    return server.envelope(key, canonical, "");
  };
  EXPECT_EQ(fetch(), QString());
}

TEST_F(FreeTransportTest, OnlyStatus200Counts) {
  // Another success code such as 201 is refused just like a redirect or a server error.
  for (qint64 status : {201, 302, 0, 500}) {
    server.sessionStatus = status;
    EXPECT_EQ(fetch(), QStringLiteral("Free subscription request unavailable")) << status;
  }
  // The session has to succeed again, or the resource request whose status is tested would not be
  // made.
  server.sessionStatus = 200;
  server.resourceStatus = 302;
  EXPECT_EQ(fetch(), QStringLiteral("Free subscription request unavailable"));
}

TEST_F(FreeTransportTest, NothingIsSentWithoutAUsableKeyOrForAnUnmanagedUrl) {
  // Each change spoils one setting and leaves the others good. The default labels have 11, 19 and
  // 20 characters; one character less in the first or one more in the second is enough for a
  // refusal.
  struct Case {
    const char* name;
    std::function<void(FreeTransportSettings&)> change;
  } cases[] = {
      {"no key", [](FreeTransportSettings& s) { s.key.clear(); }},
      {"key of 31 bytes", [](FreeTransportSettings& s) { s.key.chop(2); }},
      {"key in standard base64", [](FreeTransportSettings& s) { s.key[5] = QLatin1Char('+'); }},
      {"no key id", [](FreeTransportSettings& s) { s.keyId.clear(); }},
      {"request label of 10", [](FreeTransportSettings& s) { s.requestLabel.chop(1); }},
      {"session label of 20", [](FreeTransportSettings& s) { s.sessionLabel += QLatin1Char('\n'); }},
      {"no response label", [](FreeTransportSettings& s) { s.responseLabel.clear(); }},
  };
  const FreeTransportSettings good = settings;
  for (const Case& c : cases) {
    // Starts again from the good settings so that the changes do not add up.
    settings = good;
    c.change(settings);
    // Both ways into the transport must refuse, with the same message.
    EXPECT_EQ(fetch(), QStringLiteral("Free subscription authorization unavailable")) << c.name;
    EXPECT_EQ(failureOf(transport.catalog()), QStringLiteral("Free subscription authorization unavailable"));
  }
  // With good settings again, the foreign host is the only reason left to refuse.
  settings = good;
  EXPECT_EQ(failureOf(transport.fetchVerifiedSubscription(
                QStringLiteral("https://other.test/api/client/free-subscriptions/verified"), server.send())),
            QStringLiteral("Invalid free subscription URL"));
  // The fake server records a request before it checks it, so an empty list shows that nothing
  // reached it, not even a request it would have refused.
  EXPECT_TRUE(server.seen.empty());
}

// A service left unset (the default) is told apart from a set but unusable
// one: the screens offer no retry for the first.
TEST_F(FreeTransportTest, AnUnsetServiceIsNotConfiguredAndASetButBadKeyIsNot) {
  // A missing key id alone counts as a bad setting; when the key is missing too, the service
  // counts as not configured. The last case changes the server's status, which the loop does not
  // restore, so a case added after it would also get 500.
  struct Case {
    const char* name;
    std::function<void(FreeTransportSettings&)> change;
    bool notConfigured;
  } cases[] = {
      {"no key and no key id",
       [](FreeTransportSettings& s) {
         s.key.clear();
         s.keyId.clear();
       },
       true},
      {"no host", [](FreeTransportSettings& s) { s.origin = QUrl(); }, true},
      {"no key id", [](FreeTransportSettings& s) { s.keyId.clear(); }, false},
      {"key of 31 bytes", [](FreeTransportSettings& s) { s.key.chop(2); }, false},
      {"host refusing", [this](FreeTransportSettings&) { server.sessionStatus = 500; }, false},
  };
  const FreeTransportSettings good = settings;
  for (const Case& c : cases) {
    settings = good;
    c.change(settings);
    SharedResult<nlohmann::ordered_json> fetching = transport.catalog();
    ASSERT_TRUE(test::settle(fetching)) << c.name;
    bool notConfigured = false;
    // get() throws the stored error, and its type tells the two situations apart. Other errors are
    // swallowed here because the check of isFailed() below covers them.
    try {
      fetching.get();
    } catch (const FreeServiceNotConfigured&) {
      notConfigured = true;
    } catch (...) {
    }
    EXPECT_TRUE(fetching.isFailed()) << c.name;
    EXPECT_EQ(notConfigured, c.notConfigured) << c.name;
  }
}

// The scheme and host are compared without regard to case, the path exactly. Blanks around the
// address and an explicit port 443 are allowed. A user part, query or fragment is refused even
// when empty, as with a lone question mark at the end.
TEST(FreeTransportUrlTest, ManagedUrlsAreExactlyTheMakersOwn) {
  const QStringList hosts = test::fakeFreeSettings().managedHosts;
  // The host must match as a whole: a managed name followed by a further label, as in the case
  // ending in \".evil\", is another host.
  struct Case {
    const char* url;
    bool managed;
  } cases[] = {
      {"https://api.zelk.test/api/client/free-subscriptions/verified", true},
      {"https://API.Zelk.TEST:443/api/client/free-subscriptions/verified", true},
      {"HTTPS://cdn.zelk.test/api/client/free-subscriptions/secure/verified", true},
      {"  https://sub.zelk.test/api/client/free-subscriptions/verified\n", true},
      {"https://api.zelk.test:8443/api/client/free-subscriptions/verified", false},
      {"https://api.zelk.test/api/client/free-subscriptions/verified?", false},
      {"https://api.zelk.test/api/client/free-subscriptions/verified?a=1", false},
      {"https://api.zelk.test/api/client/free-subscriptions/verified#", false},
      {"https://u@api.zelk.test/api/client/free-subscriptions/verified", false},
      {"https://@api.zelk.test/api/client/free-subscriptions/verified", false},
      {"http://api.zelk.test/api/client/free-subscriptions/verified", false},
      {"https://api.zelk.test/api/client/free-subscriptions/verified/", false},
      {"https://api.zelk.test/api/client/free-subscriptions/Verified", false},
      {"https://other.test/api/client/free-subscriptions/verified", false},
      {"https://api.zelk.test.evil/api/client/free-subscriptions/verified", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZelkFreeTransport::isManagedUrl(QString::fromUtf8(c.url), hosts), c.managed) << c.url;
  }
  // With nothing configured no URL is managed.
  EXPECT_FALSE(ZelkFreeTransport::isManagedUrl(QString::fromUtf8(cases[0].url), QStringList()));
}

TEST(FreeTransportSettingsTest, ReadsTheSettingsBoxAndDefaultsToNothing) {
  BoxStore store;
  test::useBoxFolder(store);
  std::shared_ptr<Box> box = test::openBox(store, QStringLiteral("settings"));
  AppStorage storage(box);
  // Nothing has been stored yet, so this reads the defaults, and labels that were not set must not
  // count as valid.
  const FreeTransportSettings empty = FreeTransportSettings::read(storage);
  EXPECT_TRUE(empty.origin.isEmpty());
  EXPECT_TRUE(empty.key.isEmpty());
  EXPECT_TRUE(empty.managedHosts.isEmpty());
  EXPECT_FALSE(empty.labelsValid());

  // Each write is waited for, so that the read below sees it.
  test::settle(
      box->put(QString::fromLatin1(kMakerApiOriginKey), BoxValue(QStringLiteral("https://Api.Zelk.test"))));
  test::settle(box->put(QString::fromLatin1(FreeTransportSettings::kThirdHostKey),
                        BoxValue(QStringLiteral(" CDN.zelk.test "))));
  // Reading does not judge the key: this one is too short to use, yet it comes back unchanged.
  // Whether a key is usable is decided when a request is made.
  test::settle(box->put(QString::fromLatin1(FreeTransportSettings::kKeyKey), BoxValue(QStringLiteral("k"))));
  // A number where text is expected must read as not set, rather than fail or turn into \"5\".
  test::settle(box->put(QString::fromLatin1(FreeTransportSettings::kKeyIdKey),
                        BoxValue(std::int64_t{5})));  // another kind
  const FreeTransportSettings read = FreeTransportSettings::read(storage);
  EXPECT_EQ(read.origin, QUrl(QStringLiteral("https://api.zelk.test")));
  // The origin's host comes first, then the extra host, trimmed and in lower case. A host that is
  // not set leaves no blank entry.
  EXPECT_EQ(read.managedHosts,
            (QStringList{QStringLiteral("api.zelk.test"), QStringLiteral("cdn.zelk.test")}));
  EXPECT_EQ(read.key, QStringLiteral("k"));
  EXPECT_TRUE(read.keyId.isEmpty());
}

// The built-in sender against a raw local server.
class FreeSenderTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The sender gets the fake clock, so a test can reach the time limit without really waiting.
  FreeSecureSend send = ZelkFreeTransport::builtInSender(clock);
  test::LocalHttpServer server;

  // Starts a request with one header and no body, and returns at once with a result that the test
  // must settle.
  SharedResult<FreeSecureResponse> get() {
    return send(QStringLiteral("GET"), server.origin() + QStringLiteral("/x"),
                {{QStringLiteral("X-Zelk-Time"), QStringLiteral("5")}}, QString());
  }
};

TEST_F(FreeSenderTest, ReturnsAnyStatusAndNeverFollowsARedirect) {
  // Following the redirect would lead to /y and give \"followed\", so the status, the body and the
  // number of requests would each show it.
  server.setHandler([this](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (r.target == "/x")
      return test::LocalHttpServer::response(302, "moved", "text/plain",
                                             "Location: " + server.origin().toLatin1() + "/y\r\n");
    return test::LocalHttpServer::response(200, "followed");
  });
  SharedResult<FreeSecureResponse> redirected = get();
  ASSERT_TRUE(test::settle(redirected));
  EXPECT_EQ(redirected.get().status, 302);
  EXPECT_EQ(redirected.get().body, QByteArray("moved"));
  // Exactly one request also makes the index below valid.
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].header("X-Zelk-Time"), "5");

  server.setHandler([](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    // Sends the method and body back, so one comparison shows that both arrived.
    return test::LocalHttpServer::response(201, r.method + " " + r.body);
  });
  SharedResult<FreeSecureResponse> posted =
      send(QStringLiteral("POST"), server.origin() + QStringLiteral("/s"),
           {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}, QStringLiteral("{}"));
  ASSERT_TRUE(test::settle(posted));
  EXPECT_EQ(posted.get().status, 201);
  EXPECT_EQ(posted.get().body, QByteArray("POST {}"));
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

TEST_F(FreeSenderTest, AcceptsTwelveMebibytesAndRefusesOneByteMore) {
  // The largest size accepted and the first one refused, so a limit that is off by one fails in
  // either direction.
  for (qint64 size : {ZelkFreeTransport::kMaxBodyBytes, ZelkFreeTransport::kMaxBodyBytes + 1}) {
    // The size is captured by value because the handler runs later, while the result is being
    // settled.
    server.setHandler([size](const test::LocalHttpServer::Request&) -> std::optional<QByteArray> {
      return test::LocalHttpServer::response(200, QByteArray(size, 'a'), "text/plain");
    });
    SharedResult<FreeSecureResponse> result = get();
    // Bodies this large get a longer wait than the default.
    ASSERT_TRUE(test::settle(result, 60000));
    if (size == ZelkFreeTransport::kMaxBodyBytes) {
      EXPECT_EQ(result.get().body.size(), size);
    } else {
      EXPECT_EQ(errorText(result.error()), QStringLiteral("Free subscription response too large"));
    }
  }
}

TEST_F(FreeSenderTest, AStalledExchangeEndsAtItsLimit) {
  // No value means the server keeps the connection without answering.
  server.setHandler([](const test::LocalHttpServer::Request&) { return std::optional<QByteArray>(); });
  SharedResult<FreeSecureResponse> result = get();
  // The request must have reached the server first, so that the time limit is tested on an
  // exchange that is really under way.
  ASSERT_TRUE(test::waitUntil([this] { return server.requests().size() == 1; }));
  // One millisecond before the limit. Events are then processed so that a timeout firing too early
  // would show in the check that follows.
  clock.advance(ZelkFreeTransport::kExchangeLimit - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(result.isDone());
  // This brings the total to exactly the limit, at which the exchange must end.
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(result));
  EXPECT_EQ(errorText(result.error()), QStringLiteral("Free subscription request timed out"));
}

TEST_F(FreeSenderTest, AWholeFetchRunsThroughTheBuiltInSender) {
  // The local server's address becomes the origin, so the client's requests go over a real
  // connection.
  FreeTransportSettings settings = test::fakeFreeSettings(QUrl(server.origin()));
  // Client and maker share the fake clock, so the time in the headers matches although no slack is
  // allowed.
  test::FakeFreeServer maker(clock, settings);
  maker.plaintext = R"({"subscriptions":[7]})";
  server.setHandler([&maker](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    // Header names arrive here in lower case, while the maker looks them up in their mixed
    // spelling. Each known name is restored, so \"x-zelk-time\" becomes \"X-Zelk-Time\". The
    // session header must be kept even when empty, because the maker checks that it is present.
    QMap<QString, QString> headers;
    for (auto it = r.headers.cbegin(); it != r.headers.cend(); ++it) {
      // The server reads header names case-blind, as HTTP has them.
      static const QStringList names = {"X-Zelk-Key-ID",  "X-Zelk-Time",      "X-Zelk-Nonce",
                                        "X-Zelk-Session", "X-Zelk-Signature", "Content-Type"};
      for (const QString& name : names)
        if (name.toLatin1().toLower() == it.key()) headers.insert(name, QString::fromUtf8(it.value()));
    }
    const FreeSecureResponse answer = maker.answer(QString::fromLatin1(r.method),
                                                   QStringLiteral("http://h") + QString::fromLatin1(r.target),
                                                   headers, QString::fromUtf8(r.body));
    // The maker's own status is passed on, so a failed check reaches the client as 401 and makes
    // the catalog fail.
    return test::LocalHttpServer::response(static_cast<int>(answer.status), answer.body);
  });
  // No sender is given, unlike in the fixture above, so the transport has to use its default one.
  ZelkFreeTransport transport([settings] { return settings; }, clock);
  SharedResult<nlohmann::ordered_json> list = transport.catalog();
  ASSERT_TRUE(test::settle(list));
  EXPECT_EQ(list.get().dump(), "[7]");
  // Shows that headers, body and signature came through HTTP unchanged, as the maker checks them
  // on both requests.
  EXPECT_TRUE(maker.failures.empty());
}

}  // namespace
}  // namespace zelk
