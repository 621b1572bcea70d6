// The hint after an error: which causes get one, what it says, and none for
// a cause that is not known.
#include "support/hints.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

Error cause(ErrorKind kind, std::string code, std::string step = "", std::string subject = "", int status = 0) {
  Error e{"the error's own words", kind, status};
  e.code = std::move(code);
  e.step = std::move(step);
  e.subject = std::move(subject);
  return e;
}

TEST(Hints, EachKnownCauseSaysWhatToDo) {
  const HintContext plain{"@ci:example.org", false, false};
  const HintContext password{"@ci:example.org", true, false};
  const HintContext sasl{"@ci:example.org", false, true};
  using K = ErrorKind;
  struct Case {
    const char* name;
    Error error;
    Road road;
    HintContext context;
    std::string hint;  // "" for none
  };
  Error namingSasl = cause(K::Other, "ERROR", "registration");
  namingSasl.text = "IRC server refused the registration: Closing link: SASL authentication required";
  Error namingPassword = cause(K::Other, "ERROR", "registration");
  namingPassword.text = "IRC server refused the registration: Access denied: Bad password?";
  // ngIRCd's MaxConnectionsIP: nothing about the password, set or not.
  Error tooMany = cause(K::Other, "ERROR", "registration");
  tooMany.text = "IRC server refused the registration: Connection refused, too many connections from your IP address";
  // A Matrix error in the words of a homeserver.
  const auto refused = [&](int status, std::string code, std::string step, std::string words) {
    Error e = cause(K::HttpStatus, std::move(code), std::move(step), "!abc:example.org", status);
    e.words = std::move(words);
    return e;
  };
  const std::string notInvited = "You are not invited to this room.";
  const Case cases[] = {
      {"join refused", refused(403, "M_FORBIDDEN", "join", notInvited), Road::matrix, plain,
       "the bot is not in !abc:example.org and cannot join it by itself: invite @ci:example.org, or make the room "
       "joinable"},
      {"banned: no invite helps", refused(403, "M_FORBIDDEN", "join", "You are banned from the room"), Road::matrix,
       plain, "@ci:example.org is banned from !abc:example.org: ask the room's moderators to unban it"},
      {"a join refused for another cause: no hint",
       refused(403, "M_FORBIDDEN", "join", "You do not belong to any of the required rooms/spaces to join this room."),
       Road::matrix, plain, ""},
      {"a 401 M_FORBIDDEN on the join: neither the invite nor the token",
       refused(401, "M_FORBIDDEN", "join", notInvited), Road::matrix, plain, ""},
      {"send refused for the power level",
       refused(403, "M_FORBIDDEN", "send",
               "You don't have permission to post that to the room. user_level (0) < send_level (50)"),
       Road::matrix, plain, "@ci:example.org may not post in !abc:example.org: raise its power level there"},
      {"a send refused for a shut account: no power level",
       refused(403, "M_FORBIDDEN", "send", "Your account has been deactivated"), Road::matrix, plain, ""},
      {"token refused", cause(K::HttpStatus, "M_UNKNOWN_TOKEN", "join", "!abc:example.org", 401), Road::matrix, plain,
       "matrix_access_token is wrong, revoked or expired: log the bot in again and store the new token"},
      {"a 401 without a Matrix error", cause(K::HttpStatus, "", "join", "!abc:example.org", 401), Road::matrix, plain,
       "matrix_access_token is wrong, revoked or expired: log the bot in again and store the new token"},
      {"a locked account is no token to renew", refused(401, "M_USER_LOCKED", "join", "User account has been locked"),
       Road::matrix, plain, "the homeserver has locked @ci:example.org: have its admin unlock the account"},
      {"a deactivated account", refused(401, "M_USER_DEACTIVATED", "join", "deactivated"), Road::matrix, plain,
       "@ci:example.org is deactivated on the homeserver: set matrix_user and matrix_access_token to another account"},
      {"terms not agreed to", refused(401, "M_CONSENT_NOT_GIVEN", "send", "review the terms at https://hs/terms"),
       Road::matrix, plain,
       "@ci:example.org has not agreed to the homeserver's terms: log in as it and accept them (the error names "
       "where)"},
      {"the homeserver's own limit", refused(401, "M_RESOURCE_LIMIT_EXCEEDED", "join", "monthly active user limit"),
       Road::matrix, plain,
       "the homeserver is over a limit of its own (such as its monthly active users): ask its admin to raise it"},
      {"no such alias", cause(K::HttpStatus, "M_NOT_FOUND", "join", "#ci:example.org", 404), Road::matrix, plain,
       "no alias #ci:example.org on that homeserver: check matrix_room_id (#name:server)"},
      {"no such room ID: no hint", cause(K::HttpStatus, "M_NOT_FOUND", "join", "!abc:example.org", 404), Road::matrix,
       plain, ""},
      {"too large, near the limit", [&] {
         Error e = cause(K::HttpStatus, "M_TOO_LARGE", "send", "!abc:example.org", 413);
         e.size = 60000;
         return e;
       }(), Road::matrix, plain, "the message is over the homeserver's 64 KiB limit: post a summary and a link to the log"},
      {"too large, far below the limit: the server's words alone",
       cause(K::HttpStatus, "M_TOO_LARGE", "send", "!abc:example.org", 413), Road::matrix, plain, ""},
      {"the proxy wants a login", cause(K::Refused, "proxy-login"), Road::matrix, plain,
       "check the user and password in HTTPS_PROXY or HTTP_PROXY (http://user:password@host:port)"},
      {"the homeserver's TLS too old", cause(K::TlsHandshake, "tls-version"), Road::matrix, plain,
       "the homeserver's TLS is too old (1.0 or 1.1, which roomcast does not speak): have its admin turn on TLS 1.2 "
       "or 1.3"},
      {"the proxy's certificate not trusted", cause(K::TlsVerification, "proxy-untrusted"), Road::matrix, plain,
       "set SSL_CERT_FILE to the CA bundle that signed the proxy's certificate: the proxy is trusted as the "
       "homeserver is"},
      {"the proxy's certificate for another name", cause(K::TlsVerification, "proxy-name"), Road::matrix, plain,
       "the proxy's certificate is for another host name: give HTTPS_PROXY the name it was issued for"},
      {"rate-limited to the end", cause(K::HttpStatus, "M_LIMIT_EXCEEDED", "send", "!abc:example.org", 429),
       Road::matrix, plain,
       "too many messages through one bot at once: run fewer jobs in parallel, or have the homeserver's admin lift "
       "the bot's rate limit"},
      {"no homeserver there", cause(K::HttpStatus, "no-homeserver", "join", "!abc:example.org", 404), Road::matrix,
       plain, "no homeserver answers there: matrix_url must be the client API's base URL (https://matrix.example.org)"},
      {"a plain 404 where a homeserver had answered: no hint", cause(K::HttpStatus, "", "send", "!abc:example.org", 404),
       Road::matrix, plain, ""},
      {"a 500: no hint", cause(K::HttpStatus, "M_UNKNOWN", "send", "!abc:example.org", 500), Road::matrix, plain, ""},
      {"untrusted certificate", cause(K::TlsVerification, "untrusted"), Road::irc, plain,
       "set SSL_CERT_FILE to the CA bundle that signed the server's certificate"},
      {"certificate for another name", cause(K::TlsVerification, "name"), Road::matrix, plain,
       "the certificate is for another host name: give matrix_url the name it was issued for"},
      {"host not found", cause(K::NameResolution, "", "dial"), Road::irc, plain,
       "check the host and port in irc_server, and the proxy settings when one is set"},
      {"refused by a proxy's rules: no hint", cause(K::Other, "", "dial"), Road::irc, plain, ""},
      {"a SOCKS5 login refused", cause(K::Other, "proxy-login", "dial"), Road::irc, plain,
       "check the user and password in ALL_PROXY (socks5://user:password@host:port)"},
      {"TLS to a plain port", cause(K::TlsHandshake, "plain"), Road::irc, plain,
       "the port speaks plain IRC: set irc_tls=false, or use the server's TLS port (6697)"},
      {"an ERROR that names SASL", namingSasl, Road::irc, plain,
       "this network takes only logged-in clients: register the nickname and set irc_sasl_password"},
      {"an ERROR naming the password, with one set", namingPassword, Road::irc, password,
       "check irc_password: it is the server's password, which most networks do not use"},
      {"a 464 with a password set", cause(K::Refused, "464", "registration"), Road::irc, password,
       "check irc_password: it is the server's password, which most networks do not use"},
      {"an ERROR of another cause, with a password set: no hint", tooMany, Road::irc, password, ""},
      {"an ERROR naming the password, none set: no hint", namingPassword, Road::irc, plain, ""},
      {"SASL refused", cause(K::Refused, "904", "registration"), Road::irc, sasl,
       "irc_sasl_user and irc_sasl_password did not log in: the account's name (default: the nickname) and its "
       "password"},
      {"no SASL PLAIN", cause(K::Refused, "no-sasl", "registration"), Road::irc, sasl,
       "this server offers no SASL PLAIN login: unset irc_sasl_password, or use a server that offers one"},
      {"a server that offered SASL and left the login unanswered: it has SASL",
       cause(K::Refused, "sasl-unanswered", "registration"), Road::irc, sasl, ""},
      {"a server that refused the sasl it listed", cause(K::Refused, "sasl-nak", "registration"), Road::irc, sasl, ""},
      {"every plain link closed before the server's first line", cause(K::Timeout, "silent-close"), Road::irc, plain,
       "the server closed the link before its first line, as a TLS port does to a plain client: if that port speaks "
       "TLS, set irc_tls=true"},
      {"keyed channel", cause(K::Other, "475", "join", "#ci"), Road::irc, plain,
       "irc_channel_key is missing or wrong for #ci"},
      {"moderated channel", cause(K::Other, "404", "line", "#ci"), Road::irc, plain,
       "#ci does not let the bot speak (+m, or a ban): have it voiced (+v)"},
      {"a line refused for a cause the words leave open: no hint", cause(K::Other, "", "line", "#ci"), Road::irc,
       plain, ""},
      {"registered users only, on a server with SASL", cause(K::Other, "477", "join", "#ci"), Road::irc, plain,
       "#ci takes only logged-in users: register the nickname and set irc_sasl_password"},
      {"registered users only, after a SASL login that worked: what it wants more is not known",
       cause(K::Other, "477", "join", "#ci"), Road::irc, sasl, ""},
      {"full channel", cause(K::Other, "471", "join", "#ci"), Road::irc, plain,
       "#ci is full: ask its operators to raise its limit (+l)"},
      {"nickname refused", cause(K::Refused, "432", "registration"), Road::irc, plain, "choose another irc_nickname"},
      {"too long", cause(K::Other, "length"), Road::irc, plain,
       "shorten the message, or post a summary and a link to the log"},
      {"a time-out: no hint", cause(K::Timeout, ""), Road::irc, plain, ""},
      {"a Matrix code on the IRC road: no hint", cause(K::HttpStatus, "M_FORBIDDEN", "join", "#ci", 403), Road::irc,
       plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hints = hintsFor(c.error, c.road, c.context);
    if (c.hint.empty()) {
      EXPECT_TRUE(hints.empty()) << hints.front();
    } else {
      ASSERT_EQ(hints.size(), 1u);
      EXPECT_EQ(hints.front(), c.hint);
    }
  }
}

// A run to several: one hint per cause, naming every destination it
// concerns.
TEST(Hints, OnePerCauseOfSeveralDestinations) {
  Error report{"posted to !c:s; ...", ErrorKind::HttpStatus, 403};
  report.causes = {cause(ErrorKind::HttpStatus, "M_FORBIDDEN", "join", "!a:s", 403),
                   cause(ErrorKind::Timeout, ""),
                   cause(ErrorKind::HttpStatus, "M_FORBIDDEN", "join", "!b:s", 403)};
  for (Error& e : report.causes) e.words = "You are not invited to this room.";
  EXPECT_EQ(hintsFor(report, Road::matrix, {"@ci:s", false, false}),
            (std::vector<std::string>{"the bot is not in !a:s and !b:s and cannot join it by itself: invite @ci:s, or "
                                      "make the room joinable"}));
}

// One line of about 160 characters at most, with names of a usual length.
TEST(Hints, FitOneLine) {
  const std::string room = "#release-announcements:matrix.example.org";
  const std::string user = "@ci-release-bot:matrix.example.org";
  for (const std::string& row : hintTableRows()) {
    std::string hint = row.substr(row.rfind(" | ", row.size() - 3) + 3);
    hint.resize(hint.size() - 2);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"`<room>`", room}, {"`<channel>`", "#proj-ci"},
                                   {"`<user>`", user}})
      for (size_t at = hint.find(from); at != std::string::npos; at = hint.find(from)) hint.replace(at, from.size(), to);
    EXPECT_LE(hint.size(), 160u) << hint;
  }
}

}  // namespace
}  // namespace roomcast
