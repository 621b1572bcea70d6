#include "support/hints.h"

#include <algorithm>
#include <initializer_list>

#include "support/ascii.h"
#include "support/destinations.h"

namespace roomcast {

namespace {

// Where a row applies: its road, and whether an error of that road is its
// cause, judged by kind, code and step alone (the server's words are read
// where the cause is detected, which sets the code only where they leave
// one cause; the registration's ERROR has no code but its words, which two
// rows read).
struct HintRow {
  const char* road;   // "Matrix", "IRC" or "both", as README shows it
  const char* cause;  // for README
  bool (*matches)(const Error&, Road, const HintContext&);
  // <user>, <room>, <channel> and <address> are filled in.
  const char* hint;
};

bool codeIn(const Error& e, std::initializer_list<const char*> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](const char* c) { return e.code == c; });
}

bool dialFailed(const Error& e) {
  return e.kind == ErrorKind::NameResolution || e.code == "connect" ||
         (e.step == "dial" && (e.kind == ErrorKind::Timeout || e.kind == ErrorKind::Network));
}

// An M_FORBIDDEN covers many causes (not invited, banned, the power level,
// an account the homeserver has shut); a row that names one of them reads
// the Matrix error's words for it, lowercase, and gives nothing without.
bool wordsName(const Error& e, std::initializer_list<const char*> terms) {
  const std::string words = asciiLower(e.words);
  return std::any_of(terms.begin(), terms.end(), [&](const char* t) { return words.find(t) != std::string::npos; });
}

bool forbiddenOn(const Error& e, Road r, const char* step) {
  return r == Road::matrix && e.step == step && e.code == "M_FORBIDDEN" && e.kind == ErrorKind::HttpStatus &&
         e.status == 403;
}

bool serverNamesSasl(const Error& e) { return asciiLower(e.text).find("sasl") != std::string::npos; }
bool serverNamesPassword(const Error& e) { return asciiLower(e.text).find("password") != std::string::npos; }

const HintRow kHints[] = {
    {"Matrix", "403 M_FORBIDDEN on the join, in words that name a ban",
     [](const Error& e, Road r, const HintContext&) { return forbiddenOn(e, r, "join") && wordsName(e, {"banned"}); },
     "<user> is banned from <room>: ask the room's moderators to unban it"},
    {"Matrix", "403 M_FORBIDDEN on the join, in words that name an invite",
     [](const Error& e, Road r, const HintContext&) { return forbiddenOn(e, r, "join") && wordsName(e, {"invite"}); },
     "the bot is not in <room> and cannot join it by itself: invite <user>, or make the room joinable"},
    {"Matrix", "403 M_FORBIDDEN on the send, in words that name the power level",
     [](const Error& e, Road r, const HintContext&) {
       return forbiddenOn(e, r, "send") &&
              wordsName(e, {"power level", "power_level", "user_level", "send_level", "permission"});
     },
     "<user> may not post in <room>: raise its power level there"},
    {"Matrix", "M_UNKNOWN_TOKEN, M_MISSING_TOKEN, or 401 without a Matrix error",
     [](const Error& e, Road r, const HintContext&) {
       return r == Road::matrix && (codeIn(e, {"M_UNKNOWN_TOKEN", "M_MISSING_TOKEN"}) ||
                                    (e.kind == ErrorKind::HttpStatus && e.status == 401 && e.code.empty()));
     },
     "matrix_access_token is wrong, revoked or expired: log the bot in again and store the new token"},
    {"Matrix", "M_USER_LOCKED",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "M_USER_LOCKED"; },
     "the homeserver has locked <user>: have its admin unlock the account"},
    {"Matrix", "M_USER_DEACTIVATED",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "M_USER_DEACTIVATED"; },
     "<user> is deactivated on the homeserver: set matrix_user and matrix_access_token to another account"},
    {"Matrix", "M_CONSENT_NOT_GIVEN",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "M_CONSENT_NOT_GIVEN"; },
     "<user> has not agreed to the homeserver's terms: log in as it and accept them (the error names where)"},
    {"Matrix", "M_RESOURCE_LIMIT_EXCEEDED",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "M_RESOURCE_LIMIT_EXCEEDED"; },
     "the homeserver is over a limit of its own (such as its monthly active users): ask its admin to raise it"},
    {"Matrix", "M_NOT_FOUND on the join of an alias",
     [](const Error& e, Road r, const HintContext&) {
       return r == Road::matrix && e.step == "join" && e.code == "M_NOT_FOUND" && e.subject.rfind('#', 0) == 0;
     },
     "no alias <room> on that homeserver: check matrix_room_id (#name:server)"},
    {"Matrix", "M_TOO_LARGE for an event near that size (56 KiB or more)",
     [](const Error& e, Road r, const HintContext&) {
       // A homeserver's event limit counts the whole event, whose other
       // fields take a few hundred bytes; far below it, the size is not
       // the cause, and the server's words stand alone.
       return r == Road::matrix && e.code == "M_TOO_LARGE" && e.size >= 56 * 1024;
     },
     "the message is over the homeserver's 64 KiB limit: post a summary and a link to the log"},
    {"Matrix", "the 120 s ran out while rate-limited (429)",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.kind == ErrorKind::HttpStatus && e.status == 429; },
     "too many messages through one bot at once: run fewer jobs in parallel, or have the homeserver's admin lift "
     "the bot's rate limit"},
    {"Matrix", "404 without a Matrix error, no .well-known naming a homeserver, and no answer of one before",
     // The notifier says so: it knows whether the URL has answered as a homeserver in this run.
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "no-homeserver"; },
     "no homeserver answers there: matrix_url must be the client API's base URL (https://matrix.example.org)"},
    {"Matrix", "the HTTP proxy refused the tunnel for want of a login (407)",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "proxy-login"; },
     "check the user and password in HTTPS_PROXY or HTTP_PROXY (http://user:password@host:port)"},
    {"Matrix", "the homeserver speaks only TLS 1.0 or 1.1",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "tls-version"; },
     "the homeserver's TLS is too old (1.0 or 1.1, which roomcast does not speak): have its admin turn on TLS 1.2 "
     "or 1.3"},
    {"Matrix", "the HTTPS proxy speaks only TLS 1.0 or 1.1",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "proxy-tls-version"; },
     "the proxy's TLS is too old (1.0 or 1.1, which roomcast does not speak): have its admin turn on TLS 1.2 or "
     "1.3"},
    {"Matrix", "the homeserver's port answered the TLS hello in plain HTTP",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "plain-http"; },
     "that port speaks plain HTTP, not TLS: give matrix_url the homeserver's https address (its TLS port, "
     "usually 443)"},
    {"Matrix", "the HTTPS proxy's port answered the TLS hello in plain HTTP",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "proxy-plain-http"; },
     "the proxy speaks plain HTTP: write its URL in HTTPS_PROXY or HTTP_PROXY with http:// (an https homeserver's "
     "TLS still runs through the tunnel)"},
    {"Matrix", "the HTTPS proxy's certificate not trusted",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "proxy-untrusted"; },
     "set SSL_CERT_FILE to the CA bundle that signed the proxy's certificate: the proxy is trusted as the "
     "homeserver is"},
    {"Matrix", "the HTTPS proxy's certificate made out to another name",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "proxy-name"; },
     "the proxy's certificate is for another host name: give HTTPS_PROXY the name it was issued for"},
    {"Matrix", "matrix_user, matrix_access_token or matrix_msg empty",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "required"; },
     "set matrix_user, matrix_access_token and matrix_msg: Matrix delivery needs all three"},
    {"Matrix", "matrix_e2ee_key set, and the token's device holds other keys on the homeserver",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "e2ee-device-taken"; },
     "another client set up this token's device: log <user> in anew (curl, POST /_matrix/client/v3/login: README, "
     "Encrypted rooms)"},
    {"Matrix", "matrix_e2ee_key set, and the token belongs to no device",
     [](const Error& e, Road r, const HintContext&) { return r == Road::matrix && e.code == "e2ee-no-device"; },
     "matrix_e2ee_key needs a device's token: log <user> in (curl, POST /_matrix/client/v3/login: README, "
     "Encrypted rooms)"},
    {"both", "the server's certificate not trusted",
     [](const Error& e, Road, const HintContext&) { return e.kind == ErrorKind::TlsVerification && e.code == "untrusted"; },
     "set SSL_CERT_FILE to the CA bundle that signed the server's certificate"},
    {"both", "the server's certificate made out to another name",
     [](const Error& e, Road, const HintContext&) { return e.kind == ErrorKind::TlsVerification && e.code == "name"; },
     "the certificate is for another host name: give <address> the name it was issued for"},
    {"both", "host name not found, connection refused, or no answer to the dial",
     [](const Error& e, Road, const HintContext&) { return dialFailed(e); },
     "check the host and port in <address>, and the proxy settings when one is set"},
    {"IRC", "the SOCKS5 proxy refused the login, or wants one",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "proxy-login"; },
     "check the user and password in ALL_PROXY (socks5://user:password@host:port)"},
    {"IRC", "TLS handshake answered in plain text",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.kind == ErrorKind::TlsHandshake && e.code == "plain"; },
     "the port speaks plain IRC: set irc_tls=false, or use the server's TLS port (6697)"},
    {"IRC", "TLS handshake ended by the server's close before any answer",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.kind == ErrorKind::TlsHandshake && e.code == "closed"; },
     "the server closed the link at the TLS hello, as a plain IRC port does: set irc_tls=false, or use its TLS port "
     "(6697)"},
    {"IRC", "every link of a plain connection closed by the server before its first line, no welcome",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "silent-close"; },
     "the server closed the link before its first line, as a TLS port does to a plain client: if that port speaks "
     "TLS, set irc_tls=true"},
    {"IRC", "ERROR naming SASL before the welcome, without a SASL login",
     [](const Error& e, Road r, const HintContext& c) {
       return r == Road::irc && e.code == "ERROR" && e.step == "registration" && !c.saslLogin && serverNamesSasl(e);
     },
     "this network takes only logged-in clients: register the nickname and set irc_sasl_password"},
    {"IRC", "464, or ERROR naming the password before the welcome, with a password set",
     [](const Error& e, Road r, const HintContext& c) {
       return r == Road::irc && c.ircPassword && e.step == "registration" &&
              (e.code == "464" || (e.code == "ERROR" && serverNamesPassword(e)));
     },
     "check irc_password: it is the server's password, which most networks do not use"},
    {"IRC", "SASL login refused (904, 905)",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && codeIn(e, {"904", "905"}); },
     "irc_sasl_user and irc_sasl_password did not log in: the account's name (default: the nickname) and its password"},
    {"IRC", "SASL PLAIN not offered (908, or no sasl capability)",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && codeIn(e, {"908", "no-sasl"}); },
     "this server offers no SASL PLAIN login: unset irc_sasl_password, or use a server that offers one"},
    {"IRC", "477 (or 471 naming registered users) from a channel, on a server that offers SASL, without a SASL login",
     // With one, the login has worked by the time of any JOIN: what the
     // channel wants more is not known.
     [](const Error& e, Road r, const HintContext& c) { return r == Road::irc && e.code == "477" && !c.saslLogin; },
     "<channel> takes only logged-in users: register the nickname and set irc_sasl_password"},
    {"IRC", "475 on the JOIN",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "475"; },
     "irc_channel_key is missing or wrong for <channel>"},
    {"IRC", "473 on the JOIN",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "473"; },
     "<channel> is invite-only: ask its operators to invite the bot, or to set an invite exception for it"},
    {"IRC", "474 on the JOIN",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "474"; },
     "the bot is banned from <channel>: ask its operators"},
    {"IRC", "471 naming the limit (+l) or a full channel, on the JOIN",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "471"; },
     "<channel> is full: ask its operators to raise its limit (+l)"},
    {"IRC", "404 on a line in the channel, in words that name +m or no cause",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.step == "line" && e.code == "404"; },
     "<channel> does not let the bot speak (+m, or a ban): have it voiced (+v)"},
    {"IRC", "403 or 401 on a line with irc_skip_join",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.step == "line" && codeIn(e, {"401", "403"}); },
     "there is no channel <channel>: check irc_channel (with irc_skip_join no JOIN makes it)"},
    {"IRC", "432, or every nickname tried in use",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && codeIn(e, {"432", "433"}); },
     "choose another irc_nickname"},
    {"IRC", "irc_nickname empty",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "nick"; },
     "set irc_nickname: IRC delivery needs a nickname"},
    {"IRC", "too many lines for the 120 s, refused before dialling",
     [](const Error& e, Road r, const HintContext&) { return r == Road::irc && e.code == "length"; },
     "shorten the message, or post a summary and a link to the log"},
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// subjects: the rooms or channels of every destination with this cause.
std::string filled(const HintRow& row, const std::vector<std::string>& subjects, Road road,
                   const HintContext& context) {
  std::string text = row.hint;
  const std::string named = namesText(subjects);
  replaceAll(text, "<user>", context.matrixUser.empty() ? "the bot" : context.matrixUser);
  replaceAll(text, "<room>", named.empty() ? "the room" : named);
  replaceAll(text, "<channel>", named.empty() ? "the channel" : named);
  replaceAll(text, "<address>", road == Road::matrix ? "matrix_url" : "irc_server");
  return text;
}

}  // namespace

// One hint per row that applies, naming every destination it applies to.
std::vector<std::string> hintsFor(const Error& error, Road road, const HintContext& context) {
  std::vector<std::pair<const HintRow*, std::vector<std::string>>> found;
  const auto add = [&](const Error& e) {
    const auto row = std::find_if(std::begin(kHints), std::end(kHints),
                                  [&](const HintRow& r) { return r.matches(e, road, context); });
    if (row == std::end(kHints)) return;
    auto same = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == &*row; });
    if (same == found.end()) same = found.insert(found.end(), {&*row, {}});
    if (!e.subject.empty() && std::find(same->second.begin(), same->second.end(), e.subject) == same->second.end())
      same->second.push_back(e.subject);
  };
  if (error.causes.empty()) add(error);
  for (const Error& cause : error.causes) add(cause);
  std::vector<std::string> hints;
  for (const auto& [row, subjects] : found) hints.push_back(filled(*row, subjects, road, context));
  return hints;
}

std::vector<std::string> hintTableRows() {
  std::vector<std::string> rows;
  for (const HintRow& row : kHints) {
    std::string hint = row.hint;
    replaceAll(hint, "<address>", row.road == std::string("Matrix") ? "matrix_url"
                                  : row.road == std::string("IRC")  ? "irc_server"
                                                                    : "matrix_url or irc_server");
    // Markdown would take <room> for a tag.
    for (const char* name : {"<user>", "<room>", "<channel>"}) replaceAll(hint, name, std::string("`") + name + "`");
    rows.push_back(std::string("| ") + row.road + " | " + row.cause + " | " + hint + " |");
  }
  return rows;
}

}  // namespace roomcast
