// No secret in any output: the built binary through each way a delivery can
// fail, with a distinct secret in every setting and proxy variable that holds
// one, and none of them (raw, percent-encoded or in base64) on either stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/e2e/leak_forms.h"
#include "tests/e2e/process.h"
#include "tests/fakes/fake_homeserver.h"
#include "tests/fakes/fake_irc_server.h"
#include "tests/fakes/fake_socks5.h"

namespace roomcast::test {
namespace {

// Each one unlike the others, with bytes that percent-encoding changes.
const std::string kToken = "syt_tok3n/Secret+1";
const std::string kIrcPassword = "irc pass:word#2";
const std::string kSaslPassword = "sasl-Pa$$word/3";
const std::string kChannelKey = "k3y!Secret4";
const std::string kHttpsProxyPassword = "https@proxy:Pw5";
const std::string kHttpProxyPassword = "http proxyPw6";
const std::string kSocksPassword = "socks/Pass7";
// With its "/" unescaped the authority ends inside it, so its start would
// read as a port and show in the parse error.
const std::string kHomeserverUrlPassword = "pa/ss8";
// The same for a proxy setting, which libcurl then quotes in its refusal.
const std::string kRawProxyPassword = "pr/oxyPw9";
const std::string kRawSocksPassword = "so#cksPw10";
// Short: a server that quotes it must not show it either.
const std::string kShortKey = "k3y";
// Line breaks: the error that refuses them must not show them escaped, and
// an IRC line carries the password without them.
const std::string kBrokenToken = "syt_line\r\nBroken11";
const std::string kBrokenIrcPassword = "irc\nPass12";

// The escapes the log writes for line breaks, and an IRC line's form.
std::string escapedBreaks(std::string text) {
  // Each pass swaps one byte for two, so the search resumes at at + 2, the first byte not yet
  // seen. In kBrokenToken the "\r" at 8 becomes two characters, which moves the "\n" from 9 to 10,
  // just where the next search starts.
  for (size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at + 2))
    text.replace(at, 1, text[at] == '\r' ? "\\r" : "\\n");
  return text;
}
std::string withoutBreaks(std::string text) {
  // Also builds the server's reply in the line-broken IRC password case, so the quoted text there
  // and the form searched for stay the same.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// Every form in which a secret could leak.
std::vector<std::string> leakForms() {
  // No form may be empty: find("") matches at 0 in any output and would fail every case.
  // Duplicates do no harm; a secret without line breaks yields its raw form three times, since the
  // last two helpers leave it unchanged.
  std::vector<std::string> forms;
  for (const std::string& secret :
       {kToken, kIrcPassword, kSaslPassword, kChannelKey, kHttpsProxyPassword, kHttpProxyPassword, kSocksPassword,
        kHomeserverUrlPassword, kRawProxyPassword, kRawSocksPassword, kShortKey, kBrokenToken, kBrokenIrcPassword}) {
    forms.push_back(secret);
    forms.push_back(percentEncoded(secret));
    // The unknown-scheme proxy case writes its password with this same flag, so this spelling has
    // to be among the forms too.
    forms.push_back(percentEncoded(secret, true));
    // Base64 works in groups of 3 bytes, so this form shows up inside a longer encoded text only
    // if the secret starts at a multiple of 3 there. That holds for a proxy's Basic credentials,
    // where "ci:" takes 3 bytes, and for the SASL payload, where 12 bytes precede the password.
    // Another proxy user name, such as "bot", would shift the encoding and need a form of its own.
    forms.push_back(base64(secret));
    forms.push_back(decimalBytes(secret));
    forms.push_back(escapedBreaks(secret));
    forms.push_back(withoutBreaks(secret));
  }
  // What a cut through the token, or its first byte escaped, leaves.
  for (const std::string& piece : pieces(kToken, 8)) {
    forms.push_back(piece);
    forms.push_back(decimalBytes(piece));
  }
  // The SASL PLAIN payload, whole (a payload starting at the account).
  forms.push_back(base64(std::string("cibot") + '\0' + "cibot" + '\0' + kSaslPassword));
  return forms;
}

// The fakes a case needs, alive while the binary runs.
struct Peers {
  // A pointer stays null when the case starts no such peer. The set-up functions fill these in,
  // and each case gets a fresh Peers, so no fake or its recorded state carries over to the next
  // case.
  std::unique_ptr<FakeHomeserver> homeserver;
  std::unique_ptr<FakeIrcServer> irc;
  std::unique_ptr<FakeSocks5> socks;
};

// The success path: a POST, which is how a room is joined, gets a room_id, and any other method
// gets the event_id of a sent message.
FakeResponse accepting(const RecordedRequest& req) {
  FakeResponse r;
  r.body = req.method == "POST" ? R"({"room_id":"!abc:server"})" : R"({"event_id":"$e"})";
  return r;
}

FakeResponse answering(int status, const std::string& body) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  return r;
}

// An IRC server over TLS that runs the SASL exchange and then does what the
// case says: refuse is the reply to "AUTHENTICATE <payload>", to NICK, or to
// JOIN, when set.
void scriptIrc(FakeIrcServer& server, std::string onPayload, std::string onNick, std::string onJoin) {
  // The replies are captured by value because the server calls this after scriptIrc has returned.
  // The server itself is captured by reference, which holds as long as the handler lives no longer
  // than the server it is set on.
  server.setLineReply([=, &server](int conn, const std::string& line) -> std::string {
    if (line == "CAP LS 302") return ":irc.test CAP * LS :sasl\r\n";
    if (line == "CAP REQ :sasl") return ":irc.test CAP * ACK :sasl\r\n";
    // This test must come before the prefix test below, which matches this line too and would
    // answer the choice of mechanism as if it were the payload.
    if (line == "AUTHENTICATE PLAIN") return "AUTHENTICATE +\r\n";
    if (line.rfind("AUTHENTICATE ", 0) == 0)
      return onPayload.empty() ? ":irc.test 903 cibot :SASL authentication successful\r\n" : onPayload;
    // With onNick empty, NICK falls through to the empty reply at the end, as PASS and USER do;
    // the welcome then comes only on "CAP END", after the SASL exchange.
    if (line.rfind("NICK ", 0) == 0 && !onNick.empty()) return onNick;
    if (line == "CAP END") return ":irc.test 001 cibot :Welcome\r\n";
    if (line.rfind("JOIN ", 0) == 0)
      return onJoin.empty() ? ":irc.test 366 cibot #ci :End of /NAMES list.\r\n" : onJoin;
    // "PING :" is 6 characters, so substr(6) is the token alone: "PING :abc" is answered with
    // ":irc.test PONG irc.test :abc".
    if (line.rfind("PING :", 0) == 0) return ":irc.test PONG irc.test :" + line.substr(6) + "\r\n";
    if (line == "QUIT") server.close(conn);
    return "";
  });
}

TEST(Secrets, NoFailureShowsAnySecret) {
  const TestCa ca = makeTestCa({"127.0.0.1", "localhost"});
  const TreeGuard guard{ca.dir};

  struct Case {
    const char* name;
    // Sets up the peers and returns the settings that differ from the base.
    std::function<std::map<std::string, std::string>(Peers&)> setUp;
    int status;
    const char* errorPart;  // a piece of the expected error line
  };
  const std::string hsExample = "https://hs.example";
  auto homeserver = [&](Peers& p, FakeHomeserver::Handler h, bool tls = false) {
    p.homeserver = std::make_unique<FakeHomeserver>(std::move(h), tls ? &ca.server : nullptr);
    return p.homeserver->baseUrl();
  };
  auto ircOver = [&](Peers& p, std::string onPayload, std::string onNick, std::string onJoin) {
    homeserver(p, accepting);
    p.irc = std::make_unique<FakeIrcServer>(false, &ca.server);
    scriptIrc(*p.irc, std::move(onPayload), std::move(onNick), std::move(onJoin));
    return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", p.homeserver->baseUrl()},
                                              {"PLUGIN_IRC_SERVER", p.irc->address()},
                                              {"NO_PROXY", "127.0.0.1"}};
  };
  const Case cases[] = {
      {"homeserver URL that does not parse",
       [](Peers&) { return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", "1.2.3.4:8008"}}; }, 1,
       "parse"},
      {"homeserver URL whose password holds a raw \"/\"",
       [](Peers&) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", "https://bot:" + kHomeserverUrlPassword + "@hs.example"}};
       },
       1, "invalid userinfo"},
      {"proxy of a scheme libcurl refuses",
       [&](Peers&) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", hsExample},
             {"HTTPS_PROXY", "ftp://ci:" + percentEncoded(kHttpsProxyPassword) + "@proxy.invalid:21"}};
       },
       1, "which is no proxy's scheme"},
      {"proxy of an unknown scheme",
       [&](Peers&) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", hsExample},
             {"HTTPS_PROXY", "socks9://ci:" + percentEncoded(kHttpsProxyPassword, true) + "@p:1"}};
       },
       1, "proxy"},
      {"proxy without a scheme, password in the clear",
       [&](Peers&) {
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", "http://hs.example"},
                                                   {"HTTP_PROXY", "ci:" + percentEncoded(kHttpProxyPassword) +
                                                                      "@nonexistent.invalid:3128"}};
       },
       1, "proxy"},
      {"proxy that refuses the connection",
       [&](Peers&) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", hsExample},
             {"HTTPS_PROXY", "http://ci:" + percentEncoded(kHttpsProxyPassword) + "@127.0.0.1:1"}};
       },
       1, "Failed to connect"},
      {"homeserver certificate not trusted",
       [&](Peers& p) {
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", homeserver(p, accepting, true)},
                                                   {"SSL_CERT_FILE", ca.untrusted.certFile}};
       },
       1, "certificate"},
      {"401 unknown token",
       [&](Peers& p) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", homeserver(p, [](const RecordedRequest&) {
                return answering(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
              })}};
       },
       1, "code=401"},
      {"403 echoing the request back",
       [&](Peers& p) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", homeserver(p, [](const RecordedRequest& r) { return answering(403, r.raw); })}};
       },
       1, "code=403"},
      {"403 echoing the token with its first letter JSON-escaped",
       [&](Peers& p) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", homeserver(p, [](const RecordedRequest&) {
                std::string rest = kToken.substr(1);
                rest.replace(rest.find('/'), 1, "\\/");
                return answering(403, R"({"errcode":"M_FORBIDDEN","error":"Bearer \u0073)" + rest + R"("})");
              })}};
       },
       1, "code=403"},
      {"token cut by the retry line and by the error's 4 KiB",
       [&](Peers& p) {
         auto echo = [calls = 0](const RecordedRequest& r) mutable {
           const std::string bearer = r.header("Authorization");
           // The token's first 8 bytes end the 200 bytes that the retry line
           // shows of "M_LIMIT_EXCEEDED: " and the error, then its first 9
           // the 4096 that the final error shows of the body.
           if (calls++ == 0)
             return answering(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":1,"error":")" +
                                       std::string(200 - 18 - 7 - 8, 'x') + bearer + R"("})");
           return answering(403, std::string(4096 - 7 - 9, 'y') + bearer);
         };
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", homeserver(p, echo)}};
       },
       1, "code=403"},
      {"HTTP proxy echoing the request back",
       [&](Peers& p) {
         const std::string proxy = homeserver(p, [](const RecordedRequest& r) { return answering(403, r.raw); });
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", "http://hs.example"},
             {"HTTP_PROXY", "http://ci:" + percentEncoded(kHttpProxyPassword) + "@" + proxy.substr(7)}};
       },
       1, "code=403"},
      {"line-broken token", [&](Peers& p) {
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", homeserver(p, accepting)},
                                                   {"PLUGIN_MATRIX_ACCESS_TOKEN", kBrokenToken}};
       },
       1, "invalid matrix_access_token setting: it holds a line break"},
      {"HTTP proxy whose password holds a raw \"/\"",
       [&](Peers&) {
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", "http://hs.example"},
                                                   {"HTTP_PROXY", "http://ci:" + kRawProxyPassword + "@127.0.0.1:1"}};
       },
       1, "proxy"},
      {"HTTPS proxy whose password holds a raw \"/\"",
       [&](Peers&) {
         return std::map<std::string, std::string>{{"PLUGIN_MATRIX_URL", hsExample},
                                                   {"HTTPS_PROXY", "http://ci:" + kRawProxyPassword + "@127.0.0.1:1"}};
       },
       1, "proxy"},
      {"500", [&](Peers& p) {
         return std::map<std::string, std::string>{
             {"PLUGIN_MATRIX_URL", homeserver(p, [](const RecordedRequest&) { return answering(500, "oops"); })}};
       },
       1, "code=500"},
      {"IRC certificate not trusted",
       [&](Peers& p) {
         auto env = ircOver(p, "", "", "");
         // A trust of one certificate, the self-signed one, which signed
         // nothing the server shows.
         env["SSL_CERT_FILE"] = ca.untrusted.certFile;
         return env;
       },
       1, "tls: certificate verify failed"},
      {"SASL refused", [&](Peers& p) {
         return ircOver(p, ":irc.test 904 cibot :SASL authentication failed\r\n", "", "");
       },
       1, "refused the SASL login"},
      {"registration refused", [&](Peers& p) {
         return ircOver(p, "", ":irc.test 464 * :Password incorrect\r\n", "");
       },
       1, "refused the registration"},
      {"wrong channel key", [&](Peers& p) {
         return ircOver(p, "", "", ":irc.test 475 cibot #ci :Cannot join channel (+k)\r\n");
       },
       1, "refused to join"},
      {"short channel key quoted by the server",
       [&](Peers& p) {
         auto env = ircOver(p, "", "", ":irc.test 475 cibot #ci :Cannot join channel (key " + kShortKey + ")\r\n");
         env["PLUGIN_IRC_CHANNEL_KEY"] = kShortKey;
         return env;
       },
       1, "refused to join"},
      // Refused before dialling, or sent without its line break and quoted
      // back by the server: either way no form of it shows.
      {"line-broken IRC password",
       [&](Peers& p) {
         auto env = ircOver(p, "", ":irc.test 464 * :Password " + withoutBreaks(kBrokenIrcPassword) + " incorrect\r\n",
                            "");
         env["PLUGIN_IRC_PASSWORD"] = kBrokenIrcPassword;
         return env;
       },
       1, ""},
      {"SOCKS5 proxy whose password holds a raw \"#\"",
       [&](Peers& p) {
         auto env = ircOver(p, "", "", "");
         env.erase("NO_PROXY");
         env["ALL_PROXY"] = "socks5://ci:" + kRawSocksPassword + "@127.0.0.1:1";
         return env;
       },
       0, "Message sent successfully"},
      {"SOCKS5 proxy refuses the login",
       [&](Peers& p) {
         auto env = ircOver(p, "", "", "");
         p.socks = std::make_unique<FakeSocks5>(std::vector<FakeSocks5::Step>{
             {FakeSocks5::Expect::greeting, std::string("\x05\x02", 2)},
             {FakeSocks5::Expect::userPassword, std::string("\x01\x01", 2), FakeSocks5::Then::close}});
         env.erase("NO_PROXY");
         env["ALL_PROXY"] = "socks5://ci:" + percentEncoded(kSocksPassword) + "@" + p.socks->address();
         return env;
       },
       1, "socks connect"},
      {"delivered", [&](Peers& p) { return ircOver(p, "", "", ""); }, 0, "Message sent successfully"},
  };

  const std::vector<std::string> forms = leakForms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
        {"PLUGIN_MATRIX_USER", "@ci:server"},
        {"PLUGIN_MATRIX_ACCESS_TOKEN", kToken},
        {"PLUGIN_MATRIX_MSG", "build 42 passed"},
        {"PLUGIN_IRC_CHANNEL", "#ci"},
        {"PLUGIN_IRC_NICKNAME", "cibot"},
        {"PLUGIN_IRC_MSG", "build 42 passed"},
        {"PLUGIN_IRC_PASSWORD", kIrcPassword},
        {"PLUGIN_IRC_TLS", "true"},
        {"PLUGIN_IRC_SASL_PASSWORD", kSaslPassword},
        {"PLUGIN_IRC_CHANNEL_KEY", kChannelKey},
        {"SSL_CERT_FILE", ca.caFile},
        {"HTTPS_PROXY", "http://ci:" + percentEncoded(kHttpsProxyPassword) + "@127.0.0.1:1"},
        {"HTTP_PROXY", "http://ci:" + percentEncoded(kHttpProxyPassword) + "@127.0.0.1:1"},
        {"ALL_PROXY", "socks5://ci:" + percentEncoded(kSocksPassword) + "@127.0.0.1:1"},
    };
    for (auto& [name, value] : c.setUp(peers)) env[name] = value;
    const ProcessResult r = runProcess(ROOMCAST_BINARY, {}, env, std::chrono::seconds(60));
    EXPECT_EQ(r.exitStatus, c.status) << r.standardError;
    EXPECT_THAT(r.standardError, ::testing::HasSubstr(c.errorPart));
    for (const std::string& form : forms) {
      EXPECT_EQ(r.standardError.find(form), std::string::npos) << "stderr shows " << form << ":\n" << r.standardError;
      EXPECT_EQ(r.standardOutput.find(form), std::string::npos) << "stdout shows " << form << ":\n" << r.standardOutput;
    }
  }
}

// A hostile homeserver quotes the token back bent: with characters a
// terminal does not show inside it, or encoded in a way the log does not
// print as it stands. The error line, its byte list and the retry line must
// show none of it.
TEST(Secrets, ATokenTheServerBendsStaysHidden) {
  const std::string token = "syt_Y2lib3Q_NuLJKwsLzgOeOaMtTmM_1kR3Bt";
  const std::string half = token.substr(0, token.size() / 2);
  const std::string rest = token.substr(token.size() / 2);
  std::string htmlReferences;
  for (char c : token) htmlReferences += "&#" + std::to_string(static_cast<int>(c)) + ";";
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<const char*, std::string> forms[] = {
      {"a line feed inside", half + "\n" + rest},
      {"a NUL inside", half + std::string(1, '\0') + rest},
      {"an ANSI sequence inside", half + "\x1b[0m" + rest},
      {"a zero-width space inside", half + "\xe2\x80\x8b" + rest},
      {"base64", base64(token)},
      {"base64, shifted by one", base64("x" + token)},
      {"base64, shifted by two", base64("xy" + token)},
      {"base64 of the header", base64("Bearer " + token)},
      {"HTML character references", htmlReferences},
      {"percent-encoded twice", "syt%255FY2lib3Q%255FNuLJKwsLzgOeOaMtTmM%255F1kR3Bt"},
      {"upper case", upper},
  };
  for (const auto& [name, bent] : forms) {
    SCOPED_TRACE(name);
    // JSON carries a NUL or an ESC only escaped.
    std::string quoted;
    for (char c : bent) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      quoted += static_cast<unsigned char>(c) < 0x20 ? std::string(escape) : std::string(1, c);
    }
    int joins = 0;
    FakeHomeserver hs([&](const RecordedRequest&) {
      // First a gateway error that the retry line quotes, then a refusal.
      if (++joins == 1) return answering(502, "bad gateway for " + bent);
      return answering(403, R"({"errcode":"M_FORBIDDEN","error":"not for )" + quoted + R"("})");
    });
    const ProcessResult r = runProcess(ROOMCAST_BINARY, {},
                                       {{"PATH", "/usr/bin:/bin"},
                                        {"PLUGIN_MATRIX_URL", hs.baseUrl()},
                                        {"PLUGIN_MATRIX_ROOM_ID", "!abc:server"},
                                        {"PLUGIN_MATRIX_USER", "@ci:server"},
                                        {"PLUGIN_MATRIX_ACCESS_TOKEN", token},
                                        {"PLUGIN_MATRIX_MSG", "build 42 passed"}},
                                       std::chrono::seconds(60));
    EXPECT_EQ(r.exitStatus, 1) << r.standardError;
    EXPECT_THAT(r.standardError, ::testing::HasSubstr("Retrying in 1s: 502: bad gateway for "));
    EXPECT_THAT(r.standardError, ::testing::HasSubstr("wrapped=M_FORBIDDEN: not for "));
    std::string folded = r.standardError;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& piece : pieces(token, 8)) {
      std::string lower = piece;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(folded.find(lower), std::string::npos) << "shows " << piece << ":\n" << r.standardError;
    }
    for (const std::string& piece : pieces(bent, 12))
      EXPECT_EQ(r.standardError.find(piece), std::string::npos) << "shows " << piece << ":\n" << r.standardError;
    // The byte list of the 502's body.
    for (const std::string& piece : pieces(bent, 6))
      EXPECT_EQ(r.standardError.find(decimalBytes(piece)), std::string::npos) << r.standardError;
  }
}

}  // namespace
}  // namespace roomcast::test
