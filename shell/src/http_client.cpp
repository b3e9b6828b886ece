/*
 * Runs HTTP transfers on one thread that drives a curl multi handle and hands their bodies to
 * blocking readers. A started transfer waits in a queue until the loop gives it an easy handle;
 * curl's callbacks then parse the head, report it and append body bytes to a buffer that `read`
 * drains. Readers and cancellers only set flags under the transfer's mutex and wake the loop,
 * which alone resumes, finishes and frees the easy handles. The queue's mutex and a transfer's
 * mutex are not held together here, and head callbacks run with neither held.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "file_io.h"

namespace lumenary {

namespace {

// Process-wide, so creating several clients still runs curl_global_init once.
std::once_flag curl_global_once;

}  // namespace

struct HttpTransfer::State {
  // Lets a reader or canceller wake the loop. Dropped when the transfer ends, which breaks the
  // reference cycle between the core's lists and this state.
  std::shared_ptr<HttpClient::Core> core;
  HttpRequest request;
  HttpHeadCallback on_head;
  size_t limit = 0;

  // Owned by the transfer thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponseHead head;
  bool head_delivered = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Shared with the consumer.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string buffer;
  // Bytes before this offset were already read; they are erased at the next append rather than on
  // each read.
  size_t read_offset = 0;
  size_t high_water = 0;
  bool paused = false;  // curl holds back the body until the buffer drains
  bool ended = false;
  bool failed = false;
  std::string error;
  std::atomic<bool> cancelled{false};
  // Set by `read` and consumed by the loop, because the paused easy handle must be resumed on the
  // transfer thread.
  bool resume_wanted = false;

  size_t buffered() const { return buffer.size() - read_offset; }
};

struct HttpClient::Core {
  std::mutex mutex;
  bool stopping = false;  // guarded by mutex
  // Null once the client is destroyed; a transfer handle can outlive the client, so `wake` checks
  // it under the mutex.
  CURLM* multi = nullptr;
  std::vector<std::shared_ptr<HttpTransfer::State>> incoming;  // guarded by mutex
  std::vector<std::shared_ptr<HttpTransfer::State>> active;    // transfer thread only
  std::thread thread;

  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void loop();
  void begin(const std::shared_ptr<HttpTransfer::State>& transfer);
  void finish(const std::shared_ptr<HttpTransfer::State>& transfer, CURLcode result);
};

namespace {

void deliver_head(HttpTransfer::State& transfer) {
  if (transfer.head_delivered) return;
  transfer.head_delivered = true;
  if (transfer.on_head) transfer.on_head(&transfer.head, {});
}

// Does nothing once a head went out: a later failure reaches the consumer through `read` instead.
void fail_before_head(HttpTransfer::State& transfer, const std::string& error) {
  if (transfer.head_delivered) return;
  transfer.head_delivered = true;
  if (transfer.on_head) transfer.on_head(nullptr, error);
}

// curl calls this once per header line, with the line ending included and no terminating null.
// Returning anything but the full length would make curl fail the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer::State*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (transfer.head_delivered) return length;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx responses too) starts a fresh head.
    transfer.head = HttpResponseHead{};
    line = trim_white_space(line);
    const auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found", giving status 404 and text "Not Found".
      // "HTTP/2 200" has no second space, so the status is 200 and the text stays empty.
      std::string_view rest = line.substr(first_space + 1);
      const auto second_space = rest.find(' ');
      transfer.head.status = std::atoi(std::string(rest.substr(0, second_space)).c_str());
      if (second_space != std::string_view::npos) {
        transfer.head.status_text = std::string(trim_white_space(rest.substr(second_space + 1)));
      }
    }
    return length;
  }
  if (trim_white_space(line).empty()) {
    // The blank line ends a header block. After a 103 block nothing is delivered, and the
    // following 200 status line starts over with an empty head.
    if (transfer.head.status >= 200) deliver_head(transfer);
    return length;
  }
  // Splits at the first colon, so a value may contain more of them. Repeated headers keep one
  // entry each.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.head.headers.emplace_back(std::string(trim_white_space(line.substr(0, colon))),
                                       std::string(trim_white_space(line.substr(colon + 1))));
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer::State*>(user);
  const size_t length = size * count;
  if (transfer.cancelled) return 0;  // makes curl stop with a write error
  deliver_head(transfer);
  std::lock_guard lock(transfer.mutex);
  // With a limit of 1048576 and 1040000 bytes unread, a 16384-byte chunk would make 1056384, so it
  // is held back. An empty buffer takes a chunk of any size: otherwise one larger than the limit
  // could never be delivered, and no reader would be left to ask for a resume.
  if (transfer.buffered() > 0 && transfer.buffered() + length > transfer.limit) {
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after resuming
  }
  // Dropping the consumed prefix first makes the buffer's size equal the unread count, which the
  // high-water mark below relies on.
  if (transfer.read_offset > 0) {
    transfer.buffer.erase(0, transfer.read_offset);
    transfer.read_offset = 0;
  }
  transfer.buffer.append(data, length);
  transfer.high_water = std::max(transfer.high_water, transfer.buffer.size());
  transfer.changed.notify_all();
  return length;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return header.first.size() == name.size() &&
           strncasecmp(header.first.c_str(), name.data(), name.size()) == 0;
  });
}

}  // namespace

// Runs on the transfer thread. curl keeps raw pointers into the state (error buffer, callback
// data, body), so the entry in `active` must hold the state until `finish` has cleaned up the
// handle.
void HttpClient::Core::begin(const std::shared_ptr<HttpTransfer::State>& transfer) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    fail_before_head(*transfer, "Could not start the HTTP transfer");
    return;
  }
  transfer->easy = easy;
  const HttpRequest& request = transfer->request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  // Limits the connection phase only; a response body may stream for as long as it likes.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // curl does not copy this data; it stays valid because the request lives in the state.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Replaces only the method word: a PUT with a body uses curl's POST handling but sends "PUT".
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // In curl's list syntax "Name;" sends a header with an empty value, while "Name:" would
    // suppress it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Only what the page asked for: no implicit form type, no 100-continue pause.
  if (!has_header(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (!has_header(request.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  transfer->header_list = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_multi_add_handle(multi, easy);
  active.push_back(transfer);
}

void HttpClient::Core::finish(const std::shared_ptr<HttpTransfer::State>& transfer,
                              CURLcode result) {
  // The handle leaves the multi handle before it is cleaned up, and the header list is freed only
  // after the easy handle that refers to it.
  curl_multi_remove_handle(multi, transfer->easy);
  curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  curl_slist_free_all(transfer->header_list);
  transfer->header_list = nullptr;
  std::string error;
  // Checked before the result, since a cancelled transfer may also surface as a write error from
  // `on_body_data`.
  if (transfer->cancelled) {
    error = "aborted";
  } else if (result != CURLE_OK) {
    error = transfer->error_buffer[0] != '\0' ? transfer->error_buffer : curl_easy_strerror(result);
  }
  if (!transfer->head_delivered) {
    fail_before_head(*transfer, error.empty() ? "Empty response" : error);
  }
  {
    // The end and its error are published together, so a woken reader cannot see one without the
    // other.
    std::lock_guard lock(transfer->mutex);
    transfer->ended = true;
    if (!error.empty()) {
      transfer->failed = true;
      transfer->error = error;
    }
    transfer->core.reset();
  }
  transfer->changed.notify_all();
  // Releases whatever the callback captured, even if a consumer keeps the transfer handle.
  transfer->on_head = nullptr;
  active.erase(std::find(active.begin(), active.end(), transfer));
}

void HttpClient::Core::loop() {
  for (;;) {
    std::vector<std::shared_ptr<HttpTransfer::State>> started;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      // Taking the whole queue at once keeps the lock short and lets `begin` and the head
      // callbacks run without it.
      started.swap(incoming);
      stop = stopping;
    }
    for (auto& transfer : started) {
      // Cancelled while still queued: there is no easy handle yet, so `finish` cannot be used.
      if (transfer->cancelled) {
        fail_before_head(*transfer, "aborted");
        std::lock_guard lock(transfer->mutex);
        transfer->ended = transfer->failed = true;
        transfer->error = "aborted";
        transfer->changed.notify_all();
        transfer->core.reset();
        continue;
      }
      begin(transfer);
    }
    // Iterates over a copy because `finish` erases from `active`.
    for (auto& transfer : std::vector(active)) {
      if (stop) transfer->cancelled = true;
      if (transfer->cancelled) {
        finish(transfer, CURLE_ABORTED_BY_CALLBACK);
      } else {
        bool resume = false;
        {
          std::lock_guard lock(transfer->mutex);
          resume = transfer->resume_wanted && transfer->paused;
          transfer->resume_wanted = false;
          // Cleared before resuming, because curl may call `on_body_data` from inside
          // curl_easy_pause and that may pause again. The lock is released first for the same
          // reason: the callback takes it.
          if (resume) transfer->paused = false;
        }
        if (resume) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);  // may write at once
      }
    }
    if (stop) return;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      HttpTransfer::State* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode result = message->data.result;
      auto found = std::find_if(active.begin(), active.end(),
                                [&](const auto& transfer) { return transfer.get() == raw; });
      // The copied pointer keeps the state alive while `finish` erases the list entry it came
      // from.
      if (found != active.end()) finish(std::shared_ptr(*found), result);
    }
    // Sleeps until there is socket activity, a wake-up or one second has passed. A wake-up sent
    // before this call is remembered, so a flag set during the pass above is not missed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

HttpClient::HttpClient(size_t buffer_limit) : core_(std::make_shared<Core>()) {
  std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  core_->multi = curl_multi_init();
  limit_ = buffer_limit;
  // Started last, when the multi handle exists. The raw pointer is enough because the destructor
  // joins the thread before giving up its reference.
  core_->thread = std::thread([core = core_.get()] { core->loop(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    curl_multi_wakeup(core_->multi);
  }
  // Joined without the mutex, which the loop needs in order to see `stopping`. Before it returns,
  // the loop finishes each active transfer, so no easy handle is left when the multi handle is
  // cleaned up.
  core_->thread.join();
  std::lock_guard lock(core_->mutex);
  curl_multi_cleanup(core_->multi);
  core_->multi = nullptr;
}

std::shared_ptr<HttpTransfer> HttpClient::start(HttpRequest request, HttpHeadCallback on_head) {
  auto state = std::make_shared<HttpTransfer::State>();
  state->core = core_;
  state->request = std::move(request);
  state->on_head = std::move(on_head);
  state->limit = limit_;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) {
      state->ended = state->failed = true;
      state->error = "aborted";
      return std::make_shared<HttpTransfer>(state);
    }
    core_->incoming.push_back(state);
    curl_multi_wakeup(core_->multi);
  }
  return std::make_shared<HttpTransfer>(state);
}

HttpTransfer::ReadResult HttpTransfer::read(char* destination, size_t capacity) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  // Cancellation wins over buffered bytes, but a failure or normal end is reported only after the
  // buffer is drained.
  state.changed.wait(lock, [&] { return state.buffered() > 0 || state.ended || state.cancelled; });
  if (state.cancelled) return {ReadStatus::kFailed, 0, "aborted"};
  if (state.buffered() == 0) {
    if (state.failed) return {ReadStatus::kFailed, 0, state.error};
    return {ReadStatus::kEnd, 0, {}};
  }
  const size_t count = std::min(capacity, state.buffered());
  std::memcpy(destination, state.buffer.data() + state.read_offset, count);
  state.read_offset += count;
  // Waiting for half the limit avoids a pause and resume for each small read: with 1048576, the
  // resume is requested at 524288 unread bytes or fewer.
  const bool resume = state.paused && !state.resume_wanted && state.buffered() <= state.limit / 2;
  if (resume) state.resume_wanted = true;
  // Copied under the lock because `finish` may reset it at any moment.
  std::shared_ptr<HttpClient::Core> core = state.core;
  lock.unlock();
  if (resume && core) core->wake();
  return {ReadStatus::kData, count, {}};
}

void HttpTransfer::cancel() {
  State& state = *state_;
  std::shared_ptr<HttpClient::Core> core;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled) return;
    // Set under the mutex so that a reader between its check and its sleep cannot miss the
    // notification.
    state.cancelled = true;
    core = state.core;
  }
  state.changed.notify_all();
  if (core) core->wake();
}

size_t HttpTransfer::buffered_high_water() const {
  std::lock_guard lock(state_->mutex);
  return state_->high_water;
}

}  // namespace lumenary
