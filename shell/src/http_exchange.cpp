/*
 * Keeps the page's HTTP requests in a table by id, from the scope check to the end of the response
 * stream, and shapes the response head the page sees. The table is touched only on the main
 * thread; the client's head callback runs on the transfer thread, so it copies the head and posts
 * a task that looks the id up again. An entry normally goes through `open`, `begin` and `forget`,
 * while an abort may remove it earlier or leave it marked for a later step to remove.
 */
#include "http_exchange.h"

#include <strings.h>

#include "file_util.h"
#include "url_scope.h"

namespace lumenary {

namespace {

bool equals_ignoring_case(const std::string& a, const char* b) {
  return ::strcasecmp(a.c_str(), b) == 0;
}

bool is_hidden_header(const std::string& name) {
  // Framing is ours (a stream of unknown length); the CORS headers are ours too.
  static const char* const kHidden[] = {"transfer-encoding", "content-length", "connection",
                                        "keep-alive"};
  for (const char* hidden : kHidden) {
    if (equals_ignoring_case(name, hidden)) return true;
  }
  // The prefix is 15 characters long, so upstream CORS headers are dropped whatever their ending
  // or letter case.
  return ::strncasecmp(name.c_str(), "access-control-", 15) == 0;
}

}  // namespace

PageResponseHead page_response_head(const HttpResponseHead& upstream) {
  PageResponseHead head;
  head.status = upstream.status;
  head.status_text = upstream.status_text;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : upstream.headers) {
    if (is_hidden_header(name)) continue;
    // If the header is repeated, the last value decides the MIME type, though each one is still
    // passed on.
    if (equals_ignoring_case(name, "content-type")) content_type = value;
    head.headers.emplace_back(name, value);
  }
  head.headers.emplace_back("Access-Control-Allow-Origin", "*");
  head.headers.emplace_back("Access-Control-Expose-Headers", "*");
  const std::string_view mime(content_type);
  // "text/html; charset=utf-8" becomes "text/html"; without a semicolon the whole value is kept.
  head.mime_type = std::string(trim_white_space(mime.substr(0, mime.find(';'))));
  return head;
}

HttpExchanges::HttpExchanges(HttpClient& client, MainLoopDispatcher& dispatcher,
                             std::string hosted_origin, int local_api_port)
    : client_(client),
      dispatcher_(dispatcher),
      hosted_origin_(std::move(hosted_origin)),
      local_api_port_(local_api_port) {}

std::optional<std::string> HttpExchanges::open(const std::string& id, const std::string& method,
                                               const std::string& url, HttpHeaders headers) {
  dispatcher_.require_main_thread("the HTTP exchange table");
  // A duplicate id is refused without disturbing the exchange that already holds it.
  if (id.empty() || table_.contains(id)) return std::string("Invalid HTTP request id");
  auto allowed = http_scope_url(url, hosted_origin_, local_api_port_);
  if (!allowed) return "url not allowed on the configured scope: " + url;
  auto exchange = std::make_shared<Exchange>();
  exchange->request.method = method.empty() ? "GET" : method;
  // Uses the URL returned by the scope check, not the page's own text, so what was checked is what
  // is sent.
  exchange->request.url = *allowed;
  exchange->request.headers = std::move(headers);
  table_.emplace(id, std::move(exchange));
  return std::nullopt;
}

std::optional<std::string> HttpExchanges::begin(const std::string& id, std::string body,
                                                HeadHandler on_head) {
  dispatcher_.require_main_thread("the HTTP exchange table");
  auto found = table_.find(id);
  // A transfer can be started once per `open`, since the request is moved out below. A refused
  // `begin` also removes the entry, which frees the id.
  if (found == table_.end() || found->second->transfer || found->second->aborted) {
    if (found != table_.end()) table_.erase(found);
    return std::string("Unknown or finished HTTP request");
  }
  Exchange& exchange = *found->second;
  exchange.request.body = std::move(body);
  // The head hops to the main loop, where the exchange is looked up again (it
  // may have been aborted meanwhile).
  MainLoopDispatcher* dispatcher = &dispatcher_;
  // The callbacks hold plain pointers, so this object and the dispatcher must outlive each running
  // transfer and posted task.
  HttpExchanges* exchanges = this;
  exchange.transfer = client_.start(
      std::move(exchange.request), [dispatcher, exchanges, id, on_head = std::move(on_head)](
                                       const HttpResponseHead* head, const std::string& error) {
        std::optional<HttpResponseHead> copy;
        // The head is only lent for the duration of the callback, and the task runs later on
        // another thread.
        if (head != nullptr) copy = *head;
        dispatcher->post([exchanges, id, on_head, copy, error] {
          // Runs on the main thread, so `begin` has returned and the exchange's transfer is set by
          // now.
          auto entry = exchanges->table_.find(id);
          if (entry == exchanges->table_.end() || entry->second->aborted) {
            if (entry != exchanges->table_.end()) exchanges->table_.erase(entry);
            // A head that did arrive is reported as "aborted"; without one, the transfer's own
            // error is passed on.
            on_head(nullptr, nullptr, copy ? std::string("aborted") : error);
            return;
          }
          if (!copy) {
            exchanges->table_.erase(entry);
            on_head(nullptr, nullptr, error);
            return;
          }
          // The entry stays in the table so that `abort` and `forget` can still reach the
          // transfer. The head pointer refers to the task's copy and is valid only during this
          // call.
          on_head(entry->second->transfer, &*copy, {});
        });
      });
  return std::nullopt;
}

void HttpExchanges::abort(const std::string& id) {
  dispatcher_.require_main_thread("the HTTP exchange table");
  auto found = table_.find(id);
  if (found == table_.end()) return;
  found->second->aborted = true;
  if (found->second->transfer) {
    // The marked entry stays: a head task still to come removes it, or `forget` does once the
    // stream is gone.
    found->second->transfer->cancel();
  } else {
    table_.erase(found);
  }
}

void HttpExchanges::forget(const std::string& id) {
  dispatcher_.require_main_thread("the HTTP exchange table");
  auto found = table_.find(id);
  if (found == table_.end()) return;
  // Also reached after a complete response, where cancelling merely sets a flag.
  if (found->second->transfer) found->second->transfer->cancel();
  table_.erase(found);
}

void HttpExchanges::forget_from_any_thread(const std::string& id) {
  dispatcher_.post([this, id] { forget(id); });
}

void HttpExchanges::abort_all() {
  dispatcher_.require_main_thread("the HTTP exchange table");
  for (auto& [id, exchange] : table_) {
    exchange->aborted = true;
    if (exchange->transfer) exchange->transfer->cancel();
  }
  // Head tasks that run after this find no entry and report a failure instead of a response.
  table_.clear();
}

}  // namespace lumenary
