// Serves the embedded, Brotli-compressed interface files to the web view from
// "lumenary://localhost/…". Decompression happens per request on the main
// thread; the files are small and each is read once per page load.
#include <cstring>

#include "../../src/asset_store.h"
#include "gtk_shell.h"

namespace lumenary::gtk {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void handle_asset_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = asset_path_for_request(webkit_uri_scheme_request_get_path(request));
  const EmbeddedAsset* asset = find_asset(embedded_assets(), path);
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
    return;
  }
  auto body = brotli_decompress({asset->compressed, asset->compressed_size});
  if (!body) {
    finish_with_error(request, G_IO_ERROR_INVALID_DATA, "Corrupt embedded asset");
    return;
  }
  auto* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  const std::string mime(asset->mime_type);
  const auto semicolon = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semicolon).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Content-Type must also be in the header map, or page scripts cannot see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, handle_asset_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace lumenary::gtk
