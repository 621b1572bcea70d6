// Matrix delivery: the settings checked, the message content made (plain,
// Markdown or HTML), then the join (which turns an alias into a room ID) and
// the send, each repeated within one bound as matrix/client.h says.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "matrix/client.h"
#include "support/error.h"

namespace roomcast {

// A bare host name can never be requested; the default must be a full URL.
inline constexpr const char* kDefaultHomeserver = "https://matrix.org";

// The settings beyond the five texts; "" leaves each unset.
struct MatrixDeliveryOptions {
  std::string msgtype;  // "m.text" (unset) or "m.notice"
  std::string format;   // "plain" (unset), "markdown" or "html"
  // Tests: the HTTP client (defaultHttpClient() when null), and the client's
  // bound, waits and retry lines, set before the first request.
  HttpClient* http = nullptr;
  std::function<void(MatrixClient&)> prepare;
};

Status notifyMatrix(const std::string& url, const std::string& room, const std::string& user,
                    const std::string& token, const std::string& msg, const MatrixDeliveryOptions& options = {});

}  // namespace roomcast
