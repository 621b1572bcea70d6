// Lines from the IRC server as events: parsing (message tags, prefix,
// parameters) and the recognition of CTCP requests inside PRIVMSG.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace roomcast {

struct ServerEvent {
  std::string code;  // upper-cased command or numeric; CTCP codes after the CTCP step
  std::string raw;   // the line as received, without its LF and the CR before it
  std::map<std::string, std::string> tags;
  std::string source;  // the prefix without its ':'
  std::string nick;    // nick, user and host: only when source is nick!user@host
  std::string user;
  std::string host;
  std::vector<std::string> arguments;  // middle parameters, then the trailing one

  // The last argument, or "" when there is none.
  const std::string& message() const;
};

// Parses one line (which may still end in LF, or CR LF). The only error is
// "Malformed msg from server".
Result<ServerEvent> parseServerLine(std::string_view line);

// The five replace-all passes over a tag value, in order: \: to ';',
// \s to ' ', \\ to '\', \r to CR, \n to LF.
std::string decodeTagValue(std::string_view value);

// nick, user and host of a prefix: filled only when it holds both '!' and
// '@' with the first '!' before the first '@'; otherwise all three empty.
void splitSource(std::string_view source, std::string& nick, std::string& user, std::string& host);

enum class CtcpStep {
  NotCtcp,   // left as it was
  Ctcp,      // code and last argument rewritten
  Invalid,   // a CTCP request without its closing 0x01: no handler may run;
             // code is "CTCP", the message is left as received for the log line
};

// The CTCP step applied before dispatching: a PRIVMSG whose message is at
// least 3 bytes and begins with 0x01 becomes CTCP_VERSION, CTCP_TIME,
// CTCP_PING, CTCP_USERINFO, CTCP_CLIENTINFO, CTCP_ACTION or CTCP, with the
// CTCP body as its last argument.
CtcpStep applyCtcpStep(ServerEvent& event);

}  // namespace roomcast
