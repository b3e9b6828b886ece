/*
 * Takes an export upload from request head to final answer inside one coroutine. It authenticates,
 * checks the head, streams the body to a fresh file and hands that file to the MemoryService. It
 * then sleeps on a timer that serves as a signal: the worker's callback posts the response back to
 * the I/O context, which stores it and cancels the timer. Until the hand-over this code must
 * delete the file itself; afterwards the import job does.
 */
#include "memory/upload_stream.h"

#include <filesystem>
#include <memory>

#include "http/json_response.h"
#include "http/limits.h"
#include "http/router.h"
#include "memory/memory_api.h"

namespace lumenary::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

net::awaitable<bool> serveUpload(
    Exchange& ex, MemoryService& memory,
    const std::function<std::optional<User>(const Request&)>& authenticate) {
  const Request& request = ex.request;
  const std::optional<User> user = authenticate(request);
  if (!user) {
    co_await ex.respond(notSignedIn(), false);
    co_return false;
  }
  UploadCheck check = checkUpload(request);
  if (check.refusal) {
    co_await ex.respond(*check.refusal, false);
    co_return false;
  }
  beast::tcp_stream& stream = ex.stream;
  // Answered only after the sign-in and head checks, so a client that waits for it does not send a
  // body that would be refused.
  if (beast::iequals(request.header("expect"), "100-continue")) {
    // curl waits for this before sending a large body.
    http::response<http::empty_body> go_on{http::status::continue_, ex.version};
    co_await http::async_write(stream, go_on, net::use_awaitable);
  }
  const std::filesystem::path file = memory.newUploadPath();
  http::request_parser<http::file_body> body(std::move(ex.parser));
  // checkUpload sees only the declared length; this limit counts the bytes received, which also
  // covers chunked bodies that declare none.
  body.body_limit(kUploadLimitBytes);
  beast::error_code ec;
  body.get().body().open(file.c_str(), beast::file_mode::write, ec);
  if (ec) {
    co_await ex.respond(
        errorResponse(500, "The local API could not store the upload", "INTERNAL_ERROR"), false);
    co_return false;
  }
  stream.expires_after(std::chrono::minutes(10));
  co_await http::async_read(stream, ex.buffer, body, net::redirect_error(net::use_awaitable, ec));
  // Closed before the file is removed or read by the worker, so the worker finds all of it
  // written.
  body.get().body().close();
  if (ec) {
    std::error_code removed;
    std::filesystem::remove(file, removed);
    // Only an oversized body gets an answer. Other errors, such as a dropped connection, are
    // thrown to the caller once the partial file is gone.
    if (ec != http::error::body_limit) throw boost::system::system_error(ec);
    co_await ex.respond(errorResponse(413,
                                      "That export is larger than 200 MB, the most one upload "
                                      "takes.",
                                      "PAYLOAD_TOO_LARGE"),
                        false);
    co_return false;
  }
  struct Wait {
    explicit Wait(net::io_context& io) : timer(io) {}
    net::steady_timer timer;
    std::optional<Response> response;
  };
  // Shared with the callback, so a response that arrives after this coroutine has gone still finds
  // a live object.
  auto wait = std::make_shared<Wait>(ex.io);
  wait->timer.expires_at(net::steady_timer::time_point::max());
  // The callback runs on the worker thread, so it touches the timer only through a post to io. On
  // a single I/O thread that post cannot run before the wait below begins, so the cancel is not
  // lost.
  memory.ingestUpload(user->id, check.source, file, [wait, &io = ex.io](Response response) {
    net::post(io, [wait, response = std::move(response)]() mutable {
      wait->response = std::move(response);
      wait->timer.cancel();
    });
  });
  // Lifts the ten-minute limit set for the transfer, since an import may take longer.
  stream.expires_never();
  co_await wait->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  if (!wait->response) co_return false;  // shutting down
  co_await ex.respond(*wait->response, false);
  co_return false;
}

}  // namespace

void registerUploadStream(StreamRoutes& streams, MemoryService& memory,
                          std::function<std::optional<User>(const Request&)> authenticate) {
  streams.add(StreamRoute{
      "POST", [](const Request& request) { return request.path.starts_with("/ingest/upload"); },
      [&memory, authenticate](Exchange& ex) { return serveUpload(ex, memory, authenticate); },
      true});
}

}  // namespace lumenary::server
