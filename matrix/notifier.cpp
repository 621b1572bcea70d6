// The Matrix road of a run, from its settings to the posted event.
#include "matrix/notifier.h"

#include <chrono>

#include "matrix/format.h"
#include "matrix/http.h"
#include "support/quote.h"

namespace roomcast {

namespace {

Result<MessageContent> messageContent(const std::string& msg, const MatrixDeliveryOptions& options) {
  MessageContent content;
  content.msgtype = options.msgtype.empty() ? "m.text" : options.msgtype;
  if (content.msgtype != "m.text" && content.msgtype != "m.notice")
    return fail("invalid matrix_msgtype setting " + quote(options.msgtype) + ": want m.text or m.notice");
  const std::string& format = options.format;
  if (format.empty() || format == "plain") {
    content.body = msg;
  } else if (format == "markdown") {
    content.body = msg;
    content.formattedBody = markdownToHtml(msg);  // none for text without markup
  } else if (format == "html") {
    content.body = htmlToPlainText(msg);
    content.formattedBody = msg;
  } else {
    return fail("invalid matrix_format setting " + quote(format) + ": want plain, markdown or html");
  }
  return content;
}

}  // namespace

Status notifyMatrix(const std::string& url, const std::string& room, const std::string& user,
                    const std::string& token, const std::string& msg, const MatrixDeliveryOptions& options) {
  const std::string homeserver = url.empty() ? kDefaultHomeserver : url;
  if (token.empty() || user.empty() || msg.empty())
    return fail("'matrix_usre', 'matrix_access_token', and 'matrix_msg' are required!");
  // The bound is the whole delivery's: the time the message takes to
  // render is time the requests no longer have.
  const auto start = std::chrono::steady_clock::now();
  auto content = messageContent(msg, options);
  if (!content) return tl::unexpected(content.error());
  auto client = newMatrixClient(homeserver, options.http ? *options.http : defaultHttpClient());
  if (!client) return tl::unexpected(client.error());
  client->userId = user;
  client->accessToken = token;
  if (options.prepare) options.prepare(*client);
  client->deadline = RequestDeadline{start + client->deliveryLimit, client->deliveryLimit};
  if (std::chrono::steady_clock::now() >= client->deadline->at)
    return fail("the message took the whole " + secondsText(client->deliveryLimit) + " s to render",
                ErrorKind::Timeout);
  auto joined = client->postJoin(room);
  if (!joined) return tl::unexpected(joined.error());
  // The send takes a room ID; the join has turned an alias into one.
  const std::string& target = joined->roomId && !joined->roomId->empty() ? *joined->roomId : room;
  if (auto sent = client->putRoomMessage(target, *content); !sent) return tl::unexpected(sent.error());
  return {};
}

}  // namespace roomcast
