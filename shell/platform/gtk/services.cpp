// Platform services of the bridge: the URL opener and the streaming HTTP client.
//
// HTTP transport: the page shim first sends "http.open" {id, method, url,
// headers}; the URL is scope-checked here and refused before anything is sent.
// The shim then fetches "lumenary-http://localhost/{id}" with the request body
// (an ArrayBuffer) as the body of that fetch. The scheme handler starts the
// libcurl transfer, answers with the upstream status and headers once they
// arrive, and streams the body through an input stream of unknown length whose
// blocking reads run on GLib worker threads. Closing or cancelling that stream
// (the page aborted, or dropped the response) cancels the transfer;
// "http.abort" {id} does the same before the response exists.
#include "services.h"

#include <map>
#include <memory>

#include "../../src/http_client.h"
#include "../../src/url_opener.h"
#include "../../src/url_scope.h"
#include "build_settings.h"

namespace lumenary::gtk {

namespace {

constexpr const char* kHttpScheme = "lumenary-http";

struct HttpExchange {
  HttpRequest request;
  std::shared_ptr<HttpTransfer> transfer;
  bool aborted = false;
};

// Lives until the process ends; its thread never outlives a window resource it uses.
HttpClient& http_client() {
  static auto* client = new HttpClient();
  return *client;
}

// Exchanges by id, from "http.open" until the response stream is gone.
std::map<std::string, std::shared_ptr<HttpExchange>>& exchanges() {
  static std::map<std::string, std::shared_ptr<HttpExchange>> table;
  return table;
}

void forget_exchange(const std::string& id) { exchanges().erase(id); }

// ---- Response body stream --------------------------------------------------

struct TransferStreamPrivate {
  std::shared_ptr<HttpTransfer> transfer;
  std::string id;
};

struct LumenaryTransferStream {
  GInputStream parent;
  TransferStreamPrivate* data;
};

struct LumenaryTransferStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LumenaryTransferStream, lumenary_transfer_stream, G_TYPE_INPUT_STREAM)

void on_read_cancelled(GCancellable*, gpointer transfer) {
  static_cast<HttpTransfer*>(transfer)->cancel();
}

gssize transfer_stream_read(GInputStream* stream, void* buffer, gsize count,
                            GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<LumenaryTransferStream*>(stream);
  HttpTransfer* transfer = self->data->transfer.get();
  gulong handler = 0;
  if (cancellable != nullptr) {
    handler = g_cancellable_connect(cancellable, G_CALLBACK(on_read_cancelled), transfer, nullptr);
  }
  auto result = transfer->read(static_cast<char*>(buffer), count);
  if (cancellable != nullptr) g_cancellable_disconnect(cancellable, handler);
  switch (result.status) {
    case HttpTransfer::ReadStatus::kData:
      return static_cast<gssize>(result.size);
    case HttpTransfer::ReadStatus::kEnd:
      return 0;
    case HttpTransfer::ReadStatus::kFailed:
      break;
  }
  g_set_error_literal(error, G_IO_ERROR,
                      result.error == "aborted" ? G_IO_ERROR_CANCELLED : G_IO_ERROR_FAILED,
                      result.error.c_str());
  return -1;
}

gboolean transfer_stream_close(GInputStream* stream, GCancellable*, GError**) {
  reinterpret_cast<LumenaryTransferStream*>(stream)->data->transfer->cancel();
  return TRUE;
}

void transfer_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<LumenaryTransferStream*>(object);
  self->data->transfer->cancel();
  // The exchange table lives on the main thread.
  g_main_context_invoke(
      nullptr,
      +[](gpointer id) -> gboolean {
        auto* text = static_cast<std::string*>(id);
        forget_exchange(*text);
        delete text;
        return G_SOURCE_REMOVE;
      },
      new std::string(self->data->id));
  delete self->data;
  G_OBJECT_CLASS(lumenary_transfer_stream_parent_class)->finalize(object);
}

void lumenary_transfer_stream_class_init(LumenaryTransferStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = transfer_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = transfer_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = transfer_stream_close;
}

void lumenary_transfer_stream_init(LumenaryTransferStream* self) { self->data = nullptr; }

GInputStream* transfer_stream_new(std::shared_ptr<HttpTransfer> transfer, const std::string& id) {
  auto* stream = static_cast<LumenaryTransferStream*>(
      g_object_new(lumenary_transfer_stream_get_type(), nullptr));
  stream->data = new TransferStreamPrivate{std::move(transfer), id};
  return G_INPUT_STREAM(stream);
}

// ---- Scheme handler ----------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool is_hidden_header(const std::string& name) {
  // Framing is ours (a stream of unknown length); the CORS headers are ours too.
  static const char* const kHidden[] = {"transfer-encoding", "content-length", "connection",
                                        "keep-alive"};
  for (const char* hidden : kHidden) {
    if (g_ascii_strcasecmp(name.c_str(), hidden) == 0) return true;
  }
  return g_ascii_strncasecmp(name.c_str(), "access-control-", 15) == 0;
}

struct HeadDelivery {
  WebKitURISchemeRequest* request;  // a reference
  std::string id;
  bool ok;
  HttpResponseHead head;
  std::string error;
};

gboolean deliver_head(gpointer data) {
  std::unique_ptr<HeadDelivery> delivery(static_cast<HeadDelivery*>(data));
  auto found = exchanges().find(delivery->id);
  if (!delivery->ok || found == exchanges().end()) {
    finish_with_error(delivery->request, delivery->ok ? "aborted" : delivery->error);
    forget_exchange(delivery->id);
    g_object_unref(delivery->request);
    return G_SOURCE_REMOVE;
  }
  GInputStream* stream = transfer_stream_new(found->second->transfer, delivery->id);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  const HttpResponseHead& head = delivery->head;
  webkit_uri_scheme_response_set_status(
      response, static_cast<guint>(head.status),
      head.status_text.empty() ? nullptr : head.status_text.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : head.headers) {
    if (is_hidden_header(name)) continue;
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) content_type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "*");
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(delivery->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(delivery->request);
  return G_SOURCE_REMOVE;
}

std::string read_request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[65536];
  for (;;) {
    gssize count = g_input_stream_read(stream, buffer, sizeof(buffer), nullptr, nullptr);
    if (count <= 0) break;
    body.append(buffer, static_cast<size_t>(count));
  }
  g_object_unref(stream);
  return body;
}

void handle_http_request(WebKitURISchemeRequest* request, gpointer) {
  std::string id = webkit_uri_scheme_request_get_path(request);
  if (!id.empty() && id.front() == '/') id.erase(0, 1);
  auto found = exchanges().find(id);
  if (found == exchanges().end() || found->second->transfer || found->second->aborted) {
    forget_exchange(id);
    finish_with_error(request, "Unknown or finished HTTP request");
    return;
  }
  HttpExchange& exchange = *found->second;
  exchange.request.body = read_request_body(request);
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  exchange.transfer =
      http_client().start(std::move(exchange.request),
                          [held, id](const HttpResponseHead* head, const std::string& error) {
                            auto* delivery = new HeadDelivery{held, id, head != nullptr, {}, error};
                            if (head) delivery->head = *head;
                            g_main_context_invoke(nullptr, deliver_head, delivery);
                          });
}

// ---- Bridge methods ----------------------------------------------------------

void reply_outcome(const BridgeReply& reply, const std::optional<std::string>& failure) {
  if (failure) return reply({{"ok", false}, {"error", *failure}});
  reply({{"ok", true}, {"value", nullptr}});
}

void open_http_exchange(const nlohmann::json& params, const BridgeReply& reply) {
  const std::string id = params.value("id", "");
  const std::string url = params.value("url", "");
  const std::string method = params.value("method", "GET");
  if (id.empty() || exchanges().contains(id)) {
    return reply({{"ok", false}, {"error", "Invalid HTTP request id"}});
  }
  auto allowed = http_scope_url(url, build_settings::kHostedApiOrigin);
  if (!allowed)
    return reply({{"ok", false}, {"error", "url not allowed on the configured scope: " + url}});
  auto exchange = std::make_shared<HttpExchange>();
  exchange->request.method = method;
  exchange->request.url = *allowed;
  if (auto headers = params.find("headers"); headers != params.end() && headers->is_array()) {
    for (const auto& pair : *headers) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        exchange->request.headers.emplace_back(pair[0].get<std::string>(),
                                               pair[1].get<std::string>());
      }
    }
  }
  exchanges().emplace(id, std::move(exchange));
  reply({{"ok", true}, {"value", nullptr}});
}

void abort_http_exchange(const nlohmann::json& params, const BridgeReply& reply) {
  auto found = exchanges().find(params.value("id", ""));
  if (found != exchanges().end()) {
    found->second->aborted = true;
    if (found->second->transfer) {
      found->second->transfer->cancel();
    } else {
      exchanges().erase(found);
    }
  }
  reply({{"ok", true}, {"value", nullptr}});
}

}  // namespace

bool handle_service_method(const std::string& method, const nlohmann::json& params,
                           const BridgeReply& reply) {
  if (method == "opener.openUrl") {
    reply_outcome(reply, open_url(params.value("url", "")));
    return true;
  }
  if (method == "opener.revealItem") {
    reply_outcome(reply, reveal_item(params.value("path", "")));
    return true;
  }
  if (method == "http.open") {
    open_http_exchange(params, reply);
    return true;
  }
  if (method == "http.abort") {
    abort_http_exchange(params, reply);
    return true;
  }
  if (method == "updater.check") {
    reply({{"ok", true}, {"value", nullptr}});
    return true;
  }
  return false;
}

void install_services(WebKitWebView* web_view) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_view_get_context(web_view);
  webkit_web_context_register_uri_scheme(context, kHttpScheme, handle_http_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kHttpScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kHttpScheme);
}

bool intercept_external_navigation(WebKitNavigationAction* action, bool opens_new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // Command and Option of the Mac are Super/Meta and Alt here.
  if (modifiers & (GDK_SUPER_MASK | GDK_META_MASK | GDK_ALT_MASK)) return false;
  const bool asks_elsewhere =
      opens_new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!asks_elsewhere) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return false;
  const std::string url(uri);
  const std::string scheme = url.substr(0, url.find(':') + 1);
  const bool link_scheme = g_ascii_strcasecmp(scheme.c_str(), "http:") == 0 ||
                           g_ascii_strcasecmp(scheme.c_str(), "https:") == 0 ||
                           g_ascii_strcasecmp(scheme.c_str(), "mailto:") == 0 ||
                           g_ascii_strcasecmp(scheme.c_str(), "tel:") == 0;
  return link_scheme && !open_url(url).has_value();
}

}  // namespace lumenary::gtk
