// The two run streams: POST /chat (the reply's chat events as they are
// committed) and GET /runs/{id}/events (the run's log as canonical frames
// from any sequence number, with heartbeats while it is quiet). A refusal is
// an ordinary response, so the connection stays open when the client allows
// it; a stream ends its connection.
#pragma once

#include <functional>
#include <optional>

#include "http/exchange.h"
#include "runs/chat_submission.h"
#include "runs/run_engine.h"

namespace lumenary::server {

struct RunStreamsConfig {
  int heartbeat_ms = 15000;
  std::function<std::optional<User>(const Request&)> authenticate;
};

void registerRunStreams(StreamRoutes& streams, RunEngine& engine, ChatSubmission& chat,
                        Store& store, RunStreamsConfig config);

}  // namespace lumenary::server
