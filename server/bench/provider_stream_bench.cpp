// What the local API adds to a provider's stream. Measures, side by side in
// one run: the cost of committing one run event (SQLite append), the rate at
// which the fake provider sends a reply when read directly, the rate of the
// same reply through `lumenary serve` (every token committed and fanned out to
// replay followers), and the same with a provider paced like a fast real one.
// Prints figures; never fails on speed.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "fake_provider.h"
#include "http_client.h"
#include "server_process.h"
#include "sign_in.h"
#include "storage/store.h"

using namespace lumenary;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

testing::FakeReply reply(int pieces, int delay_ms) {
  testing::FakeReply r;
  r.pieces.assign(static_cast<size_t>(pieces), "tok ");
  r.piece_delay_ms = delay_ms;
  return r;
}

// Reads the fake's stream directly; returns seconds until its end.
double direct(testing::FakeProvider& fake, uint16_t port, int pieces, int delay_ms) {
  fake.queue(reply(pieces, delay_ms));
  const auto start = Clock::now();
  testing::EventStream stream(port, "POST", "/v1/messages", {{"Content-Type", "application/json"}},
                              R"({"model":"m","messages":[]})");
  stream.rest(120000);
  return secondsSince(start);
}

// One turn through the local API with `followers` replays reading along.
double throughServer(testing::FakeProvider& fake, uint16_t port, const std::string& token,
                     int pieces, int delay_ms, int followers, int round) {
  fake.queue(reply(pieces, delay_ms));
  const auto start = Clock::now();
  const std::string key = "bench-" + std::to_string(round);
  json body = {
      {"message", "bench"}, {"model", "anthropic/claude-sonnet-4-5"}, {"idempotencyKey", key}};
  testing::EventStream chat(port, "POST", "/chat",
                            {{"Authorization", "Bearer " + token},
                             {"Content-Type", "application/json"},
                             {"Idempotency-Key", key}},
                            body.dump());
  const std::string run_id = chat.header("x-run-id");
  std::vector<std::thread> readers;
  for (int i = 0; i < followers; ++i) {
    readers.emplace_back([&, run_id] {
      testing::EventStream replay(port, "GET", "/runs/" + run_id + "/events?after_seq=0",
                                  {{"Authorization", "Bearer " + token}});
      replay.rest(120000);
    });
  }
  chat.rest(120000);
  for (std::thread& t : readers) t.join();
  return secondsSince(start);
}

}  // namespace

int main() {
  // 1. One committed event: the SQLite append every token pays.
  {
    testing::TempDir dir;
    server::Store store(dir.path());
    server::User user = store.findOrCreateUser("bench@example.com", 1);
    store.createThread({"thr_bench", user.id, "bench", 1, 1});
    server::RunRecord run;
    run.id = "run_bench";
    run.user_id = user.id;
    run.thread_id = "thr_bench";
    run.idempotency_key = "k";
    run.state = "running";
    run.requested_model = run.selected_model = "demo";
    store.createRun(run, {1, "run.accepted", "{}", 1});
    const int n = 3000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      server::Store::Append append;
      append.type = "chat.token";
      append.data = R"({"type":"token","delta":"tok "})";
      append.created_at = i;
      store.appendEvent(run.id, append);
    }
    const double seconds = secondsSince(start);
    std::printf("committed event (SQLite append): %.1f us each, %.0f events/s\n", seconds / n * 1e6,
                n / seconds);
  }

  testing::FakeProvider fake;
  testing::TempDir data;
  const std::string origin = fake.origin();
  const uint16_t fake_port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  testing::ServerProcess server(data.path(),
                                {"--anthropic-base-url", origin, "--heartbeat-ms", "1000"});
  testing::SignedIn user = testing::signInAs(server.port(), "bench@example.com");
  testing::httpRequest(
      server.port(), "POST", "/model-keys/anthropic",
      {{"Authorization", "Bearer " + user.access_token}, {"Content-Type", "application/json"}},
      R"({"apiKey":"sk-bench"})");

  // 2. Unpaced: how fast each side can move a 2,000-token reply.
  const int pieces = 2000;
  direct(fake, fake_port, 50, 0);  // warm-up
  throughServer(fake, server.port(), user.access_token, 50, 0, 0, 0);
  const double fake_seconds = direct(fake, fake_port, pieces, 0);
  const double api_seconds = throughServer(fake, server.port(), user.access_token, pieces, 0, 0, 1);
  const double fanout_seconds =
      throughServer(fake, server.port(), user.access_token, pieces, 0, 3, 2);
  std::printf("fake provider alone, unpaced: %.0f events/s\n", pieces / fake_seconds);
  std::printf("through the local API, unpaced: %.0f events/s (%.3f of the provider's rate)\n",
              pieces / api_seconds, fake_seconds / api_seconds);
  std::printf("through the local API with 3 replay followers: %.0f events/s\n",
              pieces / fanout_seconds);

  // 3. Paced like a fast provider (one piece every 5 ms): the time the API adds.
  const int paced = 200;
  const double fake_paced = direct(fake, fake_port, paced, 5);
  const double api_paced = throughServer(fake, server.port(), user.access_token, paced, 5, 1, 3);
  std::printf("paced 5 ms/piece: provider %.3f s, through the local API %.3f s (+%.1f %%)\n",
              fake_paced, api_paced, (api_paced / fake_paced - 1) * 100);
  return 0;
}
