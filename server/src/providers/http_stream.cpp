/*
 * Runs HTTP transfers on one worker thread and hands their results to `Post`. start() prepares a
 * transfer under the mutex and wakes the worker, which alternates between step(), with the mutex
 * held, and a poll without it. curl calls onWrite and onHeader from inside step(), so `Post` is
 * also called under the mutex: it must queue the callback, because a handler run on the spot would
 * deadlock in start() or cancel(). Each transfer ends through finish(), which posts on_end, or
 * through discard(), which posts nothing.
 */
#include "providers/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace lumenary::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// curl's global setup must come before other curl calls and is done once per process, however many
// clients are created.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpStreamClient::Impl {
  // The easy handle keeps raw pointers to this object and its buffers, so it must not move while
  // the handle lives; the map therefore holds it by unique_ptr.
  struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpStreamRequest request;
    // Shared with the posted callbacks, which may run after the transfer itself has been erased.
    std::shared_ptr<HttpStreamHandlers> handlers;
    SteadyClock::time_point start_at;
    SteadyClock::time_point last_activity;
    bool added = false;
    bool head_posted = false;
    bool cancelled = false;
    char error[CURL_ERROR_SIZE] = {0};
    Impl* owner = nullptr;
  };

  Post post;
  CURLM* multi = nullptr;
  mutable std::mutex mutex;
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers;
  // Ids flagged by cancel() and waiting for the worker, which alone removes handles from `multi`.
  std::deque<uint64_t> cancels;
  uint64_t next_id = 1;
  bool stopping = false;
  std::thread worker;

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->last_activity = SteadyClock::now();
    // Data for a cancelled transfer is dropped but reported as consumed, since any other count
    // makes curl fail the transfer.
    if (transfer->cancelled) return bytes;
    transfer->owner->postHead(*transfer);
    auto handlers = transfer->handlers;
    transfer->owner->post([handlers, chunk = std::string(data, bytes)]() mutable {
      handlers->on_body(std::move(chunk));
    });
    return bytes;
  }

  // Header lines count as activity, so a response head that arrives slowly does not trip the idle
  // limit.
  static size_t onHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
    return size * count;
  }

  // Called at the first body chunk and again at the end, and head_posted lets just one through.
  // This puts on_head before any on_body and still reports a response without a body.
  void postHead(Transfer& transfer) {
    if (transfer.head_posted || transfer.cancelled) return;
    transfer.head_posted = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    auto handlers = transfer.handlers;
    post([handlers, status] { handlers->on_head(status); });
  }

  void prepare(Transfer& t) {
    t.easy = curl_easy_init();
    t.owner = this;
    for (const std::string& header : t.request.headers) {
      t.headers = curl_slist_append(t.headers, header.c_str());
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    // Keeps curl from using signals for time-outs, which is not safe in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.request.connect_timeout_ms));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status is reported like any other.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (t.request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // curl does not copy the body, so t.request must stay unchanged until the handle is cleaned
      // up. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
    } else if (t.request.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
    }
  }

  // Removes a transfer from curl and from the table. Holds `mutex`.
  void discard(uint64_t id) {
    // An unknown id is normal: cancelling twice before the worker's next pass queues the id twice.
    // The handle must leave `multi` before it is cleaned up, and the erase comes last because `t`
    // refers into the map.
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    if (t.added) curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
    transfers.erase(it);
  }

  void finish(uint64_t id, HttpStreamEnd end) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    // Copied out first, because discard() destroys the transfer.
    auto handlers = it->second->handlers;
    const bool cancelled = it->second->cancelled;
    discard(id);
    if (!cancelled) post([handlers, end] { handlers->on_end(end); });
  }

  // One pass of the worker; returns how long it may sleep. Holds `mutex`.
  int step() {
    const auto now = SteadyClock::now();
    // Cancelled transfers go before curl runs, so no further work is done for them.
    while (!cancels.empty()) {
      discard(cancels.front());
      cancels.pop_front();
    }
    int wait_ms = 1000;
    for (auto& [id, t] : transfers) {
      if (t->added) continue;
      if (t->start_at <= now) {
        t->added = true;
        t->last_activity = now;
        curl_multi_add_handle(multi, t->easy);
      } else {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t->start_at - now).count();
        // The cast rounds down, so 1 ms is added to avoid waking just before the start time: 250.6
        // ms left gives a wait of 251.
        wait_ms = std::min<int>(wait_ms, static_cast<int>(left) + 1);
      }
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      HttpStreamEnd end;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &end.status);
      // Read the result before finish(), because removing the easy handle invalidates `message`.
      if (message->data.result != CURLE_OK) {
        end.transport_ok = false;
        end.transport_error =
            t->error[0] != '\0' ? std::string(t->error) : curl_easy_strerror(message->data.result);
      }
      if (end.status != 0) postHead(*t);
      finish(t->id, end);
    }
    // The idle limit is ours, not curl's: curl's low-speed check counts whole seconds.
    std::vector<uint64_t> idle;
    // The clock starts when the transfer is added, so connecting counts as quiet time. Ids are
    // collected first because finish() erases from the map being walked. With a limit of 120000
    // and 119400 ms of quiet, the worker sleeps at most 601 ms.
    for (auto& [id, t] : transfers) {
      if (!t->added) continue;
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                         t->last_activity)
                       .count();
      if (quiet >= t->request.idle_timeout_ms) {
        idle.push_back(id);
      } else {
        wait_ms = std::min<int>(wait_ms, static_cast<int>(t->request.idle_timeout_ms - quiet) + 1);
      }
    }
    for (uint64_t id : idle) {
      const int limit = transfers[id]->request.idle_timeout_ms;
      HttpStreamEnd end;
      end.transport_ok = false;
      // A limit of 120000 reads "120 s", and 1500 reads "1500 ms".
      end.transport_error =
          limit % 1000 == 0 ? "no data from the provider for " + std::to_string(limit / 1000) + " s"
                            : "no data from the provider for " + std::to_string(limit) + " ms";
      curl_easy_getinfo(transfers[id]->easy, CURLINFO_RESPONSE_CODE, &end.status);
      finish(id, end);
    }
    return std::max(wait_ms, 1);
  }

  void run() {
    for (;;) {
      int wait_ms = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
        wait_ms = step();
      }
      // Polling without the mutex lets start() and cancel() proceed. A wake-up sent just before
      // the poll begins is not lost: the poll then returns at once.
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint64_t> ids;
    for (auto& [id, t] : transfers) ids.push_back(id);
    for (uint64_t id : ids) discard(id);
  }
};

HttpStreamClient::HttpStreamClient(Post post) : impl_(std::make_shared<Impl>()) {
  initCurlOnce();
  impl_->post = std::move(post);
  impl_->multi = curl_multi_init();
  // Started last, because the worker uses `post` and `multi` straight away.
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpStreamClient::~HttpStreamClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  // The worker discards the remaining transfers before it exits, so `multi` can be freed only
  // after the join.
  impl_->worker.join();
  curl_multi_cleanup(impl_->multi);
}

uint64_t HttpStreamClient::start(HttpStreamRequest request, HttpStreamHandlers handlers) {
  auto transfer = std::make_unique<Impl::Transfer>();
  transfer->request = std::move(request);
  transfer->handlers = std::make_shared<HttpStreamHandlers>(std::move(handlers));
  transfer->start_at =
      SteadyClock::now() + std::chrono::milliseconds(transfer->request.start_delay_ms);
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    id = impl_->next_id++;
    transfer->id = id;
    impl_->prepare(*transfer);
    // Lets step() get from a finished curl handle back to its transfer. Moving the unique_ptr into
    // the map leaves the address unchanged.
    curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer.get());
    impl_->transfers.emplace(id, std::move(transfer));
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void HttpStreamClient::cancel(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An id that has already ended is ignored. Callbacks handed to `Post` before this call may
    // still run.
    if (!impl_->transfers.count(id)) return;
    impl_->cancels.push_back(id);
    impl_->transfers[id]->cancelled = true;  // nothing more is posted from here on
  }
  curl_multi_wakeup(impl_->multi);
}

size_t HttpStreamClient::activeTransfers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A cancelled transfer is still counted until the worker discards it.
  return impl_->transfers.size();
}

}  // namespace lumenary::server
