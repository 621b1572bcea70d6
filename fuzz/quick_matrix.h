// The Matrix delivery as the delivery targets run it, fast enough for a
// fuzzer: no proxy from the environment, half a second for a stalled
// answer, waits of a millisecond, a bound of 3 s and no retry lines.
#pragma once

#include <chrono>
#include <string>

#include "matrix/client.h"
#include "matrix/http.h"
#include "matrix/notifier.h"

namespace roomcast::fuzz {

struct QuickMatrix {
  static HttpTimings timings() {
    HttpTimings t;
    t.stall = std::chrono::milliseconds(500);
    return t;
  }
  static const HttpProxyEnvironment* noProxies() {
    static const HttpProxyEnvironment none;
    return &none;
  }

  HttpClient http{timings(), noProxies()};
  MatrixDeliveryOptions options;

  QuickMatrix() {
    options.http = &http;
    options.prepare = [](MatrixClient& client) {
      client.deliveryLimit = std::chrono::milliseconds(3000);
      client.retryPolicy.firstWait = std::chrono::milliseconds(1);
      client.retryPolicy.rateLimitWait = std::chrono::milliseconds(1);
      client.retryPolicy.rateLimitFloor = std::chrono::milliseconds(1);
      client.retryNotice = [](const std::string&) {};
    };
  }
};

}  // namespace roomcast::fuzz
