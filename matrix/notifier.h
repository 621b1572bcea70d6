// Matrix delivery: the settings checked, the message content made (plain,
// Markdown or HTML), then for each room the join (which turns an alias into
// a room ID) and the send, each repeated within one bound for all the rooms
// as matrix/client.h says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/client.h"
#include "matrix/e2ee/keys.h"
#include "support/error.h"

namespace roomcast {

// A bare host name can never be requested; the default must be a full URL.
inline constexpr const char* kDefaultHomeserver = "https://matrix.org";

// The settings beyond the five texts; "" leaves each unset.
struct MatrixDeliveryOptions {
  std::string msgtype;  // "m.text" (unset) or "m.notice"
  std::string format;   // "plain" (unset), "markdown" or "html"
  // The end of the run, when the bound began before this delivery: the
  // requests end by then, and by the client's own bound from the start.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // matrix_e2ee_key, parsed: with it, an encrypted room gets the message
  // encrypted from the bot's device or not at all; without it, in the clear
  // and one line that says so.
  const e2ee::E2eeSecret* e2eeKey = nullptr;
  // Tests: the HTTP client (defaultHttpClient() when null), and the client's
  // bound, waits and retry lines, set before the first request.
  HttpClient* http = nullptr;
  std::function<void(MatrixClient&)> prepare;
};

// The room a join of room (an ID or an alias) answered, to send to: the
// same ID for a room ID, some room ID for an alias. Else the cause, for
// "the homeserver answered the join of <room> with <cause>": "no room ID",
// "another room, \"!x:s\"", "\"x\", which is no room ID".
Result<std::string> joinedRoom(std::string_view room, const std::optional<std::string>& answered);

// rooms: as the user listed them, each an ID or an alias (anything else
// fails before any request). Each room is posted to once: a text given
// twice, or an alias that joins a listed room's ID, get one send; the join
// of a room ID must answer that ID, else the room fails and nothing is
// sent. A refusal of one room does not stop the next; a failure that holds
// for every room (the token, the homeserver, the bound) ends the delivery,
// and the rooms left are not tried. With one room its error is returned as
// it is; with several, the error says which rooms have the message, which
// failed, which may have it and which were not tried (deliveryReport).
Status notifyMatrix(const std::string& url, const std::vector<std::string>& rooms, const std::string& user,
                    const std::string& token, const std::string& msg, const MatrixDeliveryOptions& options = {});

}  // namespace roomcast
