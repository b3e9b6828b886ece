// GTK side of the page's HTTP requests (the protocol itself is
// src/http_exchange.h): the page fetches "lumenary-http://localhost/{id}" with
// the request body (an ArrayBuffer); the scheme handler starts the exchange's
// transfer, answers with the upstream status and headers once they arrive on
// the main loop, and streams the body through an input stream of unknown
// length whose blocking reads run on GLib worker threads. Closing or
// cancelling that stream (the page aborted, or dropped the response) cancels
// the transfer. Also: the interception of outside links.
#include "services.h"

#include <memory>

#include "../../src/http_client.h"
#include "../../src/url_opener.h"

namespace lumenary::gtk {

namespace {

constexpr const char* kHttpScheme = "lumenary-http";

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
  // Finalised on whichever thread dropped the last reference; the exchange
  // table is main-thread only.
  shell_state().http->forget_from_any_thread(self->data->id);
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

// Main thread: answers the page's fetch with the upstream head and a stream
// of the body, or fails it.
void deliver_head(WebKitURISchemeRequest* request, const std::string& id,
                  std::shared_ptr<HttpTransfer> transfer, const HttpResponseHead* upstream,
                  const std::string& error) {
  shell_state().main_loop->require_main_thread("an HTTP response head");
  if (upstream == nullptr) {
    finish_with_error(request, error);
    g_object_unref(request);
    return;
  }
  const PageResponseHead head = page_response_head(*upstream);
  GInputStream* stream = transfer_stream_new(std::move(transfer), id);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(
      response, static_cast<guint>(head.status),
      head.status_text.empty() ? nullptr : head.status_text.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : head.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(response, head.mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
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
  // A raw reference: the head handler may be dropped unrun on the transfer
  // thread once the loop has ended, and must not unref anything there.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto failure =
      shell_state().http->begin(id, read_request_body(request),
                                [held, id](std::shared_ptr<HttpTransfer> transfer,
                                           const HttpResponseHead* head, const std::string& error) {
                                  deliver_head(held, id, std::move(transfer), head, error);
                                });
  if (failure) {
    finish_with_error(request, *failure);
    g_object_unref(held);
  }
}

}  // namespace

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
