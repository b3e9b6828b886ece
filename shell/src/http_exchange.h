// The protocol of the page's HTTP requests, independent of the window system.
//
// A request is an exchange with a page-chosen id: `open` receives method, URL
// and headers and refuses a URL outside the HTTP client's scope before
// anything is sent; `begin` adds the body and starts the transfer; the
// response head comes back once, on the main thread, through the main-loop
// dispatcher (a head that arrives after the loop ended is dropped); the body
// is then read from the transfer by the platform's stream; `abort` cancels it
// at any point; `forget` ends the exchange when its response stream is gone.
//
// The table lives on the main thread: every member except
// `forget_from_any_thread` must be called there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http_client.h"
#include "main_loop_dispatcher.h"
#include "url_scope.h"

namespace lumenary {

// What the page's response carries: our framing and CORS headers replace the
// upstream ones, and the content type is given on its own too.
struct PageResponseHead {
  int status = 0;
  std::string status_text;
  HttpHeaders headers;
  std::string mime_type;  // the content type without parameters
};

PageResponseHead page_response_head(const HttpResponseHead& upstream);

class HttpExchanges {
 public:
  // Called once on the main thread: `head` is null when the transfer failed
  // (or was aborted) before a head arrived; `error` then says why.
  using HeadHandler = std::function<void(std::shared_ptr<HttpTransfer> transfer,
                                         const HttpResponseHead* head, const std::string& error)>;

  // `local_api_port` is the local API's port (a test run moves it off 3847).
  HttpExchanges(HttpClient& client, MainLoopDispatcher& dispatcher, std::string hosted_origin,
                int local_api_port = kLocalApiPort);

  // Failure text when the id is taken or empty, or the URL is out of scope.
  std::optional<std::string> open(const std::string& id, const std::string& method,
                                  const std::string& url, HttpHeaders headers);

  // Starts the opened exchange's transfer; failure text when there is none
  // (unknown id, already started or aborted). `on_head` must not capture
  // objects whose destructor touches the window system (see the dispatcher).
  std::optional<std::string> begin(const std::string& id, std::string body, HeadHandler on_head);

  // Cancels the exchange (before or after `begin`).
  void abort(const std::string& id);

  // The response stream is gone: the transfer is cancelled and the entry removed.
  void forget(const std::string& id);
  void forget_from_any_thread(const std::string& id);

  // Cancels every transfer (the application is ending).
  void abort_all();

  size_t size() const { return table_.size(); }

 private:
  struct Exchange {
    HttpRequest request;
    std::shared_ptr<HttpTransfer> transfer;
    bool aborted = false;
  };

  HttpClient& client_;
  MainLoopDispatcher& dispatcher_;
  const std::string hosted_origin_;
  const int local_api_port_;
  std::map<std::string, std::shared_ptr<Exchange>> table_;
};

}  // namespace lumenary
