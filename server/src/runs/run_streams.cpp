/*
 * Two routes, posting a chat message and replaying a run's events, share one loop that follows a
 * run's log and writes it out in chunks. Each pass reads the events after a cursor, sends them as
 * one batch and reads again, parking on a timer only when nothing is new. The engine cancels that
 * timer when an event is committed, while an expiry sends a heartbeat. The stream ends at a
 * terminal state, when the run is gone or when the server is stopping, and the connection is not
 * reused afterwards.
 */
#include "runs/run_streams.h"

#include <nlohmann/json.hpp>

#include "runs/frames.h"
#include "runs/run_routes.h"

namespace lumenary::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// The text is taken by value so that the coroutine owns the bytes until the write completes; the
// buffer only points at them.
net::awaitable<void> writeChunk(beast::tcp_stream& stream, std::string text) {
  co_await net::async_write(stream.socket(), http::make_chunk(net::buffer(text)),
                            net::use_awaitable);
}

// "/runs/{id}/events" → the raw id; empty when the path is something else.
std::string replayRunId(const std::string& path) {
  const std::string prefix = "/runs/";
  const std::string suffix = "/events";
  // Requires at least one character of id. It also rejects "/runs/events", where the prefix and
  // suffix would share a slash and the length computed below would wrap around.
  if (path.size() <= prefix.size() + suffix.size()) return {};
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // A literal slash means a deeper path, such as "/runs/a/b/events", and is not matched. The id is
  // returned still encoded.
  return id.find('/') == std::string::npos ? id : std::string();
}

class RunStreams {
 public:
  RunStreams(RunEngine& engine, ChatSubmission& chat, Store& store, RunStreamsConfig config)
      : engine_(engine), chat_(chat), store_(store), config_(std::move(config)) {}

  net::awaitable<bool> chat(Exchange& ex);
  net::awaitable<bool> replay(Exchange& ex);

 private:
  net::awaitable<void> streamRun(Exchange& ex, const std::string& run_id,
                                 const FrameContext& frame_context, int64_t after_seq, bool replay,
                                 std::vector<std::pair<std::string, std::string>> extra_headers);

  RunEngine& engine_;
  ChatSubmission& chat_;
  Store& store_;
  RunStreamsConfig config_;
};

// Streams a run's log as server-sent events. In replay mode every frame is a
// canonical frame and quiet periods produce heartbeats; in chat mode (the body
// of POST /chat) only the bare chat events are written.
net::awaitable<void> RunStreams::streamRun(
    Exchange& ex, const std::string& run_id, const FrameContext& frame_context, int64_t after_seq,
    bool replay, std::vector<std::pair<std::string, std::string>> extra_headers) {
  StreamHead head{http::status::ok, ex.version};
  ex.decorate(head);
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache, no-transform");
  // Asks buffering reverse proxies to pass each chunk on at once.
  head.set("x-accel-buffering", "no");
  for (const auto& [name, value] : extra_headers) head.set(name, value);
  head.keep_alive(false);
  head.chunked(true);
  beast::tcp_stream& stream = ex.stream;
  // A run can stay quiet for long, so a deadline left from reading the request must not cut the
  // stream.
  stream.expires_never();
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, net::use_awaitable);

  int64_t cursor = after_seq;
  bool done = false;
  net::steady_timer wait(ex.io);
  while (!done && !ex.stopping) {
    RunEngine::Snapshot snapshot = engine_.read(run_id, cursor);
    if (!snapshot.exists) break;
    if (!snapshot.events.empty()) {
      std::string batch;
      for (const EventRecord& event : snapshot.events) {
        // Advances for skipped events too. Otherwise chat mode would read the same unsent events
        // over and over without ever parking.
        cursor = event.seq;
        // Appended in place: no temporary string per frame.
        if (replay) {
          batch.append("data: ").append(canonicalFrame(frame_context, event).dump()).append("\n\n");
        } else if (event.type.rfind("chat.", 0) == 0) {
          // The stored data is already JSON on a single line, so it fits one "data:" field; the
          // blank line ends the frame.
          batch.append("data: ").append(event.data).append("\n\n");
        }
        if (event.type == "run.state_changed") {
          // Parsing without exceptions turns malformed data into a value that is not an object, so
          // the stream carries on.
          json data = json::parse(event.data, nullptr, false);
          if (data.is_object() && isTerminalState(data.value("state", ""))) {
            done = true;
            break;
          }
        }
      }
      if (!batch.empty()) co_await writeChunk(stream, std::move(batch));
      // Events may have been committed while the write was suspended, so read again before
      // parking.
      continue;
    }
    // Reached only with no events left, so a replay that starts at or past the last event ends at
    // once instead of waiting.
    if (snapshot.finished) break;
    // Nothing new: park until an event is committed or the heartbeat is due.
    // No suspension happens between the read above and registering here, so
    // no event can slip past unnoticed.
    wait.expires_after(std::chrono::milliseconds(config_.heartbeat_ms));
    engine_.addWaiter(run_id, &wait);
    boost::system::error_code ec;
    co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
    // The engine holds a raw pointer to this local timer, so it must be removed before the
    // coroutine can end.
    engine_.removeWaiter(run_id, &wait);
    // No error means the heartbeat time ran out; a cancelled wait means there is something to
    // read.
    if (!ec) {
      // Built into a named value first: g++ 12 mishandles temporaries of a
      // conditional expression inside co_await (double free).
      std::string beat = ": keep-alive\n\n";
      // Replay sends the cursor in a heartbeat frame. Chat mode keeps the plain line starting with
      // a colon, which event-stream clients ignore.
      if (replay) beat = "data: " + heartbeatFrame(frame_context, cursor).dump() + "\n\n";
      co_await writeChunk(stream, std::move(beat));
    }
  }
  co_await net::async_write(stream.socket(), http::make_chunk_last(), net::use_awaitable);
}

net::awaitable<bool> RunStreams::chat(Exchange& ex) {
  const std::optional<User> user = config_.authenticate(ex.request);
  ChatAcceptance accepted;
  if (user) {
    accepted = chat_.submit(*user, ex.request);
  } else {
    accepted.refusal = notSignedIn();
  }
  if (accepted.refusal) {
    co_await ex.respond(*accepted.refusal, ex.keep_alive);
    // A refusal is an ordinary response, so the connection may serve another request; after a
    // stream the result is false.
    co_return ex.keep_alive;
  }
  FrameContext frame_context{accepted.run_id, accepted.thread_id, accepted.idempotency_key};
  std::vector<std::pair<std::string, std::string>> headers;
  if (accepted.durable) {
    headers = {{"x-run-id", accepted.run_id},
               {"x-thread-id", accepted.thread_id},
               {"idempotency-key", accepted.idempotency_key}};
  }
  // Passed on by reference, so it has to live in this coroutine's frame until streaming ends.
  const std::string run_id = accepted.run_id;
  try {
    co_await streamRun(ex, run_id, frame_context, 0, false, std::move(headers));
  } catch (...) {
    if (!accepted.durable) engine_.releaseTransient(run_id);
    throw;
  }
  // An anonymous run cannot be replayed, since replay looks runs up in the store, so its finished
  // log is no longer needed.
  if (!accepted.durable) engine_.releaseTransient(run_id);
  co_return false;
}

net::awaitable<bool> RunStreams::replay(Exchange& ex) {
  const std::optional<User> user = config_.authenticate(ex.request);
  ReplayTarget target;
  if (user) {
    target = openReplay(store_, *user, ex.request, replayRunId(ex.request.path));
  } else {
    target.refusal = notSignedIn();
  }
  if (target.refusal) {
    co_await ex.respond(*target.refusal, ex.keep_alive);
    co_return ex.keep_alive;
  }
  FrameContext frame_context{target.run.id, target.run.thread_id, target.run.idempotency_key};
  co_await streamRun(ex, target.run.id, frame_context, target.after_seq, true, {});
  co_return false;
}

}  // namespace

void registerRunStreams(StreamRoutes& streams, RunEngine& engine, ChatSubmission& chat,
                        Store& store, RunStreamsConfig config) {
  // Both handlers capture this pointer, which keeps the object alive as long as the routes. The
  // engine, chat and store are held by reference and must outlive them.
  auto runs = std::make_shared<RunStreams>(engine, chat, store, std::move(config));
  streams.add(StreamRoute{"POST", [](const Request& request) { return request.path == "/chat"; },
                          [runs](Exchange& ex) { return runs->chat(ex); }});
  streams.add(StreamRoute{"GET",
                          [](const Request& request) { return !replayRunId(request.path).empty(); },
                          [runs](Exchange& ex) { return runs->replay(ex); }});
}

}  // namespace lumenary::server
