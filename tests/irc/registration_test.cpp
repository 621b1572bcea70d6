// The registration step as a conversation: the server's lines in, the
// client's lines out, for the SASL exchange as different servers hold it and
// for every way it must end without a post.
#include "irc/registration.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

// Drives a Registration by hand with no connection: converse feeds it server lines one by one,
// collects the lines it wants sent, and reduces the run to one Outcome that the tables compare
// with what they expect. withSasl supplies the settings for a login, and kOpening and kPayload
// hold client text the rows would otherwise repeat. The client's text is compared as one exact
// string, so an extra, missing or reordered line fails the row. The last test leaves the
// conversation out and checks how authenticateLines cuts a payload.
struct Outcome {
  std::string sent;     // every client line, in order
  std::string failure;  // "" when none
  std::string code;     // the failure's
  // Done with this step, which is not the same as welcomed: a 421 for CAP, or sending CAP END,
  // sets it with no 001 seen.
  bool finished = false;
  bool echo = false;  // echo-message acknowledged
};

// Plays the opening lines, then each server line in turn, and reads finished and echoMessage only
// once the feeding has stopped. An empty serverLines therefore yields just the opening.
Outcome converse(const RegistrationSettings& settings, const std::vector<std::string>& serverLines) {
  Registration registration(settings);
  Outcome out;
  for (const auto& line : registration.openingLines()) out.sent += line;
  for (const auto& line : serverLines) {
    auto event = parseServerLine(line);
    EXPECT_TRUE(event) << line;
    // The EXPECT above records the failure but does not return, so without this the empty event
    // would be dereferenced. ASSERT is no alternative here, as it needs a function returning void.
    if (!event) break;
    auto step = registration.handle(*event);
    // Taken before the failure is looked at, so a line handed back together with a failure still
    // shows in sent. That is how the failing rows prove that no CAP END goes out with the refusal.
    for (const auto& reply : step.lines) out.sent += reply;
    if (step.failure) {
      EXPECT_EQ(step.failure->kind, ErrorKind::Refused);
      out.failure = step.failure->text;
      out.code = step.failure->code;
      // Server lines after a failure are not fed, so a row that fails should have the failing line
      // last.
      break;
    }
  }
  out.finished = registration.finished();
  out.echo = registration.echoMessage();
  return out;
}

// The defaults belong to kPayload: another account or password here needs another base64 text
// there. The empty third field is the server password, which keeps PASS out of the opening.
RegistrationSettings withSasl(std::string account = "ci", std::string password = "s3cret") {
  return {"bot", "bot", "", SaslLogin{std::move(account), std::move(password)}};
}

// Holds for nickname bot without a server password; a test with other settings has to spell out
// its own opening.
const std::string kOpening = "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n";
// base64 of "ci\0ci\0s3cret"
const std::string kPayload = "AUTHENTICATE Y2kAY2kAczNjcmV0\r\n";

// PASS takes a colon before the password only where the parameter would be misread without it:
// when it holds a space or itself begins with a colon. So ":sesame" goes out as "PASS ::sesame",
// one colon as marker and one as part of the password, while "se:same" stays as it is.
TEST(Registration, WithoutSaslCapLsThenThePlainRegistration) {
  struct Case {
    const char* name;
    std::string password;
    // The complete client text, opening included, since PASS changes the opening itself.
    std::string sent;
  };
  const Case cases[] = {
      {"no password", "", "CAP LS 302\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"password", "sesame", "CAP LS 302\r\nPASS sesame\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"password with a space", "open sesame",
       "CAP LS 302\r\nPASS :open sesame\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"password with a colon first", ":sesame",
       "CAP LS 302\r\nPASS ::sesame\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
      {"colon inside", "se:same", "CAP LS 302\r\nPASS se:same\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The welcome alone must end the step without drawing another line: no CAP END follows, as the
    // server never answered CAP.
    const Outcome out = converse({"bot", "bot", c.password, std::nullopt}, {":irc.test 001 bot :Welcome"});
    EXPECT_EQ(out.sent, c.sent);
    EXPECT_EQ(out.failure, "");
    EXPECT_TRUE(out.finished);
  }
}

// echo-message where the server offers it; a server without capabilities
// gets the plain registration, and nothing more.
TEST(Registration, CapabilityConversations) {
  struct Case {
    const char* name;
    bool sasl;
    std::vector<std::string> server;
    std::string sent;  // after the opening lines
    // Follows the server's ACK, not our request: the NAK row asks for echo-message and still
    // expects false.
    bool echo;
  };
  // A "*" after LS means more of the list follows, so the request waits for the line without it.
  // The request has the client's own order, not the server's: "chghost echo-message" offered gives
  // "echo-message chghost" asked for. Capabilities such as server-time and multi-prefix are left
  // out, and a list with nothing wanted in it goes straight to CAP END.
  const Case cases[] = {
      {"CAP unknown", false, {":irc.test 421 bot CAP :Unknown command"}, "", false},
      {"welcome before any CAP answer", false, {":irc.test 001 bot :Welcome"}, "", false},
      {"nothing we want offered", false, {":irc.test CAP * LS :multi-prefix"}, "CAP END\r\n", false},
      {"echo-message acknowledged", false,
       {":irc.test CAP * LS * :multi-prefix", ":irc.test CAP * LS :echo-message server-time",
        ":irc.test CAP * ACK :echo-message"},
       "CAP REQ :echo-message\r\nCAP END\r\n", true},
      {"chghost too: our host changing shows only to those who ask", false,
       {":irc.test CAP * LS :chghost echo-message", ":irc.test CAP * ACK :echo-message chghost"},
       "CAP REQ :echo-message chghost\r\nCAP END\r\n", true},
      {"echo-message refused", false, {":irc.test CAP * LS :echo-message", ":irc.test CAP * NAK :echo-message"},
       "CAP REQ :echo-message\r\nCAP END\r\n", false},
      {"an ACK of sasl never asked for starts no login", false,
       {":irc.test CAP * LS :sasl echo-message", ":irc.test CAP * ACK :sasl echo-message"},
       "CAP REQ :echo-message\r\nCAP END\r\n", true},
      {"SASL numerics without a login are not the step's business", false,
       {":irc.test 904 bot :SASL authentication failed", ":irc.test CAP * LS :multi-prefix"}, "CAP END\r\n", false},
      {"with a SASL login, one request for both", true,
       {":irc.test CAP * LS :echo-message sasl=PLAIN", ":irc.test CAP * ACK :sasl echo-message", "AUTHENTICATE +",
        ":irc.test 903 bot :SASL authentication successful"},
       "CAP REQ :sasl echo-message\r\nAUTHENTICATE PLAIN\r\n" + kPayload + "CAP END\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings leave the server password empty, so kOpening fits either one.
    const Outcome out = converse(c.sasl ? withSasl() : RegistrationSettings{"bot", "bot", "", std::nullopt}, c.server);
    EXPECT_EQ(out.sent, kOpening + c.sent);
    EXPECT_EQ(out.failure, "");
    EXPECT_TRUE(out.finished);
    EXPECT_EQ(out.echo, c.echo);
  }
}

// The full exchange is the list, CAP REQ, ACK, AUTHENTICATE PLAIN, the server's "+", the
// credentials, 903 and CAP END. The rows break it off at different points: sent shows how far the
// client got, and failure and finished show whether it gave up, succeeded or is still waiting.
TEST(Registration, SaslConversations) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string sent;  // after the opening lines
    // Empty together with finished false means the step is still waiting for the server, as after
    // a lone NOTICE; it is not an error by itself.
    std::string failure;
    bool finished;
    // The failure's code where the hint goes by it: "no-sasl" advises
    // doing without SASL, so only a server that has none may get it.
    const char* code = nullptr;
  };
  // Expected both when the list lacks sasl and when the server has no list to give, be it a 421
  // for CAP or a welcome at once.
  const std::string noSasl = "IRC server does not offer SASL";
  // For a welcome that comes after AUTHENTICATE PLAIN was sent, whether or not the credentials
  // followed. A welcome earlier than that has its own text, though the code is sasl-unanswered
  // there too.
  const std::string unanswered = "IRC server ended the registration without answering the SASL login (no 903 or 904)";
  // Offers add up over the lines of a list: chghost from the second line and sasl from the third
  // give "CAP REQ :sasl chghost". A name must match whole, so "sasl-like" is no offer, and a
  // mechanism list without PLAIN fails before any request. The refusals 902, 904, 906 and 908
  // append the server's own text to the failure; where 908 or 906 comes before "AUTHENTICATE +",
  // the credentials must not appear in sent.
  const Case cases[] = {
      {"one list line, then success",
       {":irc.test CAP * LS :multi-prefix sasl",
        ":irc.test CAP * ACK :sasl",
        "AUTHENTICATE +",
        ":irc.test 900 bot bot!bot@host ci :You are now logged in as ci",
        ":irc.test 903 bot :SASL authentication successful"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload + "CAP END\r\n", "", true},
      {"InspIRCd's forms: list ending in a space, AUTHENTICATE :+, ACK with a space",
       {":irc.test CAP * LS :cap-notify sasl=PLAIN,EXTERNAL ",
        ":irc.test CAP bot ACK :sasl ",
        "AUTHENTICATE :+",
        ":irc.test 903 bot :SASL authentication successful"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload + "CAP END\r\n", "", true},
      {"list over several lines, sasl on the last",
       {":irc.test CAP * LS * :away-notify account-tag",
        ":irc.test CAP * LS * :chghost extended-join",
        ":irc.test CAP * LS :sasl=EXTERNAL,PLAIN server-time"},
       "CAP REQ :sasl chghost\r\n", "", false},
      {"sasl on a continuation line",
       {":irc.test CAP * LS * :sasl", ":irc.test CAP * LS :server-time"}, "CAP REQ :sasl\r\n", "", false},
      {"a ping during the exchange is not the step's business",
       {"PING :cookie", ":irc.test CAP * LS :sasl"}, "CAP REQ :sasl\r\n", "", false},
      {"sasl not offered", {":irc.test CAP * LS * :sasl-like", ":irc.test CAP * LS :server-time"}, "", noSasl, false,
       "no-sasl"},
      {"PLAIN not among the mechanisms", {":irc.test CAP * LS :sasl=EXTERNAL,SCRAM-SHA-256"}, "",
       "IRC server does not offer SASL PLAIN, only: EXTERNAL,SCRAM-SHA-256", false, "no-sasl"},
      {"NAK of the sasl it listed", {":irc.test CAP * LS :sasl", ":irc.test CAP * NAK :sasl"}, "CAP REQ :sasl\r\n",
       "IRC server refused the sasl capability it offered: CAP NAK :sasl", false, "sasl-nak"},
      {"server without CAP", {":irc.test 421 bot CAP :Unknown command"}, "", noSasl, false, "no-sasl"},
      {"server that ignores CAP and welcomes", {":irc.test 001 bot :Welcome"}, "", noSasl, false, "no-sasl"},
      {"welcome after the credentials, without a result",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +", ":irc.test 001 bot :Welcome"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload, unanswered, false, "sasl-unanswered"},
      {"welcome after 900 alone: logged in is no outcome of the exchange",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
        ":irc.test 900 bot bot!bot@host ci :You are now logged in as ci", ":irc.test 001 bot :Welcome"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload, unanswered, false, "sasl-unanswered"},
      {"welcome before AUTHENTICATE +",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", ":irc.test 001 bot :Welcome"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n", unanswered, false, "sasl-unanswered"},
      {"welcome after the request",
       {":irc.test CAP * LS :sasl", ":irc.test 001 bot :Welcome"}, "CAP REQ :sasl\r\n",
       "IRC server ended the registration without answering the request for sasl (no CAP ACK or NAK)", false,
       "sasl-unanswered"},
      {"welcome inside a list that offers sasl",
       {":irc.test CAP * LS * :sasl", ":irc.test 001 bot :Welcome"}, "",
       "IRC server ended the registration before its list of capabilities, which offers sasl, was over", false,
       "sasl-unanswered"},
      {"wrong password",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
        ":irc.test 904 bot :SASL authentication failed"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload,
       "IRC server refused the SASL login: SASL authentication failed", false},
      {"account locked",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", "AUTHENTICATE +",
        ":irc.test 902 bot :You must use a nick assigned to you"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n" + kPayload,
       "IRC server refused the SASL login: You must use a nick assigned to you", false},
      {"mechanism refused",
       {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", ":irc.test 908 bot EXTERNAL :are available SASL mechanisms"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n", "IRC server refused the SASL login: are available SASL mechanisms",
       false},
      {"aborted", {":irc.test CAP * LS :sasl", ":irc.test CAP * ACK :sasl", ":irc.test 906 bot :SASL authentication aborted"},
       "CAP REQ :sasl\r\nAUTHENTICATE PLAIN\r\n", "IRC server refused the SASL login: SASL authentication aborted", false},
      {"no answer to CAP LS", {":irc.test NOTICE * :*** Looking up your hostname..."}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = converse(withSasl(), c.server);
    EXPECT_EQ(out.sent, kOpening + c.sent);
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_EQ(out.finished, c.finished);
    // Rows that give no code leave the pointer null, and comparing a string with a null pointer is
    // undefined, so the check is skipped for them.
    if (c.code) {
      EXPECT_EQ(out.code, c.code);
    }
  }
}

// CAP LS has to come before PASS even with both a server password and a SASL login, and the login
// adds nothing to the opening.
TEST(Registration, SaslWithServerPasswordSendsCapFirst) {
  RegistrationSettings settings = withSasl();
  settings.serverPassword = "sesame";
  // With no server lines handle is never called, so sent holds the opening alone.
  const Outcome out = converse(settings, {});
  EXPECT_EQ(out.sent, "CAP LS 302\r\nPASS sesame\r\nNICK bot\r\nUSER bot 0.0.0.0 0.0.0.0 :bot\r\n");
}

// Base64 turns 3 bytes into 4 characters. With 400 password bytes the payload is 406 bytes, padded
// to 136 groups or 544 characters, hence pieces of 400 and 144. With 594 it is 600 bytes and 800
// characters, two full pieces.
TEST(Registration, PayloadInPiecesOf400) {
  struct Case {
    const char* name;
    size_t passwordBytes;  // "ci\0ci\0" plus this many bytes
    // Base64 characters in each line, without the command and the line end.
    std::vector<size_t> pieces;
    // A full last piece looks as if more were to come, so a lone "+" has to end the payload; a
    // shorter last piece ends it by itself.
    bool plusAfter;
  };
  // 6 + 294 = 300 bytes of payload: exactly 400 of base64.
  const Case cases[] = {
      {"short", 6, {16}, false},
      {"exactly 400", 294, {400}, true},
      {"two pieces", 400, {400, 144}, false},
      {"exactly 800", 594, {400, 400}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length 6 is needed: built from the bare literal, the string would stop at the first NUL
    // and hold only "ci".
    const std::string payload = std::string("ci\0ci\0", 6) + std::string(c.passwordBytes, 'p');
    const auto lines = authenticateLines(payload);
    std::string joined;
    // ASSERT rather than EXPECT, because the loop below indexes lines by the expected count and
    // would read past the end if there were fewer.
    ASSERT_EQ(lines.size(), c.pieces.size() + (c.plusAfter ? 1 : 0));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(lines[i].size(), std::string("AUTHENTICATE \r\n").size() + c.pieces[i]);
      // 13 is the length of "AUTHENTICATE " with its space, so only the base64 part is kept.
      joined += lines[i].substr(13, c.pieces[i]);
    }
    if (c.plusAfter) {
      EXPECT_EQ(lines.back(), "AUTHENTICATE +\r\n");
    }
    // Sizes alone would not notice pieces swapped or bytes lost at a cut; joined again they must
    // give the encoding of the whole payload.
    EXPECT_EQ(joined, base64(payload));
  }
}

}  // namespace
}  // namespace roomcast
