/*
 * Answers the connector requests and serves the HTML pages of the browser authorisation. Signed-in
 * requests pass owns() and then handle(), which picks an operation by path length and method; the
 * consent page comes in through handlePublic() with no user. The two sides meet in the store:
 * startAuthorisation() saves a hashed state with the user's id, consentPage() looks it up without
 * using it, and answerConsent() takes it and connects that user. Both ways of connecting end in
 * the same sealed record.
 */
#include "connectors/connectors_api.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "http/http_util.h"
#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Compared with the key's length in bytes after trimming: 4096 bytes pass, 4097 are refused.
constexpr size_t kMaxApiKeyBytes = 4096;

// Has to stay inline in the page: the policy set in page() allows inline styles and blocks
// everything else it does not name, including a linked stylesheet, images and scripts.
const char* const kPageStyle = R"css(
:root{color-scheme:dark}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#1a1a1a;color:#e5e5e5;
font:15px/1.65 -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,"DejaVu Sans",Arial,sans-serif}
.card{width:min(400px,90vw);background:#242424;border:1px solid #333;border-radius:14px;padding:28px}
h1{margin:0 0 6px;font-size:20px;font-weight:600}
p{margin:0;color:#a3a3a3;font-size:14px}
.actions{display:flex;gap:10px;margin-top:22px}
button{flex:1;border-radius:9px;padding:10px;font:inherit;font-weight:600;cursor:pointer}
.allow{background:#d97706;color:#1a1a1a;border:0}
.deny{background:transparent;color:#e5e5e5;border:1px solid #333}
)css";

// A small page in the product's palette; `body_html` is already escaped.
Response page(int status, const std::string& title, const std::string& body_html) {
  Response response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  // The consent page carries a live state in its form, so no cache may keep a copy.
  response.headers.emplace_back("Cache-Control", "no-store");
  // The consent buttons must not be clickable through someone else's frame.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; "
                                "form-action 'self'; frame-ancestors 'none'");
  // Says the same as frame-ancestors, for browsers that do not know that directive.
  response.headers.emplace_back("X-Frame-Options", "DENY");
  // The title is escaped here and the body is not. Callers therefore pass a raw connector name in
  // the title and an escaped one in the body; an escaped title would show its entities as text.
  response.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      htmlEscape(title) + "</title>\n<style>" + kPageStyle +
      "</style></head><body>\n<main class=\"card\">\n" + body_html + "\n</main></body></html>\n";
  return response;
}

// One answer for a state that is absent, unknown, used or expired, and for a connector no longer
// in the catalog, so the page does not tell which it was.
Response expiredPage() {
  return page(400, "Authorisation expired",
              "<h1>This link has expired</h1>\n<p>This authorisation link has expired or was "
              "already used. Start connecting again in Lumenary.</p>");
}

}  // namespace

// The state travels in a hidden field because the POST has no other link to the pending
// authorisation. Both buttons share the name "decision" and a browser sends just the one pressed,
// so the body reads state=…&decision=allow or deny. The form's action must match the path tested
// in handlePublic(). Both arguments are taken raw and escaped here.
std::string consentPageHtml(const std::string& state, const std::string& connector_name) {
  const std::string name = htmlEscape(connector_name);
  return "<h1>Allow Lumenary to use " + name + "?</h1>\n<p>Lumenary will be able to read your " +
         name +
         " data on your behalf until you disconnect it.</p>\n"
         "<form method=\"post\" action=\"/connections/oauth/consent\">\n"
         "<input type=\"hidden\" name=\"state\" value=\"" +
         htmlEscape(state) +
         "\">\n<div class=\"actions\">\n"
         "<button class=\"deny\" type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
         "<button class=\"allow\" type=\"submit\" name=\"decision\" "
         "value=\"allow\">Allow</button>\n"
         "</div>\n</form>";
}

ConnectorsApi::ConnectorsApi(Database& db, SecretBox box, Clock clock)
    : store_(db), box_(std::move(box)), clock_(std::move(clock)) {}

// Looks at the path alone; a wrong method is left for handle() to refuse with 405. It accepts
// /connections, /connections/linear and /connections/oauth/attio/start. A path of three segments
// is not owned, which leaves /connections/oauth/consent to handlePublic().
bool ConnectorsApi::owns(const std::vector<std::string>& segments) {
  if (segments.empty() || segments[0] != "connections") return false;
  const size_t n = segments.size();
  if (n == 1 || n == 2) return true;
  return n == 4 && segments[1] == "oauth" && segments[3] == "start";
}

// An empty result means the path is not this one and lets the caller go on looking; a known path
// with another method is answered here with 405.
std::optional<Response> ConnectorsApi::handlePublic(const Request& request,
                                                    const std::vector<std::string>& segments) {
  if (segments.size() != 3 || segments[0] != "connections" || segments[1] != "oauth" ||
      segments[2] != "consent") {
    return std::nullopt;
  }
  if (request.method == "GET") return consentPage(request);
  if (request.method == "POST") return answerConsent(request);
  return errorResponse(405, "Method not allowed", "METHOD_NOT_ALLOWED");
}

// Relies on owns() having checked the path: the four-segment case tests only the count before it
// reads segments[2] as the connector id. "catalog" is special for GET alone, so a POST to
// /connections/catalog is treated as a connector id and answered as unknown.
Response ConnectorsApi::handle(const User& user, const Request& request,
                               const std::vector<std::string>& segments,
                               const std::string& origin) {
  const std::string& method = request.method;
  const size_t n = segments.size();
  if (n == 1 && method == "GET") return connections(user);
  if (n == 2 && segments[1] == "catalog" && method == "GET") return catalog();
  if (n == 2 && method == "POST") return connectWithKey(user, segments[1], request);
  if (n == 2 && method == "DELETE") return disconnect(user, segments[1]);
  if (n == 4 && method == "POST") return startAuthorisation(user, segments[2], origin);
  return errorResponse(405, "Method not allowed", "METHOD_NOT_ALLOWED");
}

Response ConnectorsApi::catalog() {
  json entries = json::array();
  for (const ConnectorInfo& connector : connectorCatalog()) {
    json entry{{"id", connector.id}, {"name", connector.name}, {"authType", connector.auth_type}};
    // The field is left out when there is no help text, so a client sees it for Linear and not for
    // Attio.
    if (!connector.api_key_help.empty()) entry["apiKeyHelp"] = connector.api_key_help;
    entries.push_back(std::move(entry));
  }
  return jsonResponse(200, json{{"catalog", entries}});
}

// Walks the catalog and not the stored rows: unconnected connectors appear as false, the order is
// the catalog's, and a stored id missing from the catalog is not shown.
Response ConnectorsApi::connections(const User& user) {
  const std::set<std::string> connected = store_.connectedIds(user.id);
  json list = json::array();
  for (const ConnectorInfo& connector : connectorCatalog()) {
    list.push_back(json{{"id", connector.id}, {"connected", connected.count(connector.id) > 0}});
  }
  return jsonResponse(200, json{{"connections", list}});
}

// Checks run from the connector to its type, the body and the key, and nothing is written until
// all have passed. The key is not tried against the service, so "connected" means that it was
// stored.
Response ConnectorsApi::connectWithKey(const User& user, const std::string& id,
                                       const Request& request) {
  const ConnectorInfo* connector = findConnector(id);
  if (!connector) return errorResponse(400, "Unknown connector: " + id, "UNKNOWN_CONNECTOR");
  if (connector->auth_type != "api_key") {
    return errorResponse(400, connector->name + " connects in the browser, not with an API key",
                         "WRONG_AUTH_TYPE");
  }
  // An empty body counts as {}, so the user is asked for the key and not told that the JSON is
  // malformed.
  json body = json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return errorResponse(400, "The request body must be a JSON object", "INVALID_REQUEST");
  }
  // A missing key becomes JSON null, and null or any other non-string becomes the empty string, so
  // {"apiKey":42} gets the same API_KEY_REQUIRED answer as a blank one. Trimming drops the spaces
  // or line break that often come with a paste.
  const json& raw = body.contains("apiKey") ? body["apiKey"] : json();
  const std::string key = raw.is_string() ? trimWhitespace(raw.get<std::string>()) : std::string();
  if (key.empty()) {
    return errorResponse(400, "Paste your " + connector->name + " API key first",
                         "API_KEY_REQUIRED");
  }
  if (key.size() > kMaxApiKeyBytes) {
    return errorResponse(400, "That API key is too long", "API_KEY_TOO_LONG");
  }
  // Sealing happens before the store sees the key, and the reply does not repeat it. Posting again
  // replaces the earlier key.
  store_.connect(user.id, id, box_.seal(key), clock_());
  return jsonResponse(200, json{{"id", id}, {"connected", true}});
}

// The store's answer is ignored on purpose of the reply: disconnecting a connector that was not
// connected also gives 200 with connected false, so a repeated request does no harm.
Response ConnectorsApi::disconnect(const User& user, const std::string& id) {
  if (!findConnector(id))
    return errorResponse(404, "Unknown connector: " + id, "UNKNOWN_CONNECTOR");
  store_.disconnect(user.id, id);
  return jsonResponse(200, json{{"id", id}, {"connected", false}});
}

Response ConnectorsApi::startAuthorisation(const User& user, const std::string& id,
                                           const std::string& origin) {
  const ConnectorInfo* connector = findConnector(id);
  if (!connector) return errorResponse(400, "Unknown connector: " + id, "UNKNOWN_CONNECTOR");
  if (connector->auth_type != "oauth2") {
    return errorResponse(400, connector->name + " connects with an API key, not in the browser",
                         "WRONG_AUTH_TYPE");
  }
  // The raw state goes into the returned address and only its hash into the table, so a stored row
  // cannot be turned back into a working link. The user's id is saved with it because the browser
  // that opens the link is not signed in. Started at 1,000,000 ms, it ends at 1,600,000.
  const std::string state = randomHex(32);
  store_.addAuthorisation(hashSecret(state), PendingAuthorisation{user.id, id},
                          clock_() + kAuthorisationLifetimeMs);
  return jsonResponse(
      200, json{{"url", origin + "/connections/oauth/consent?state=" + urlEncode(state)}});
}

// Only looks the state up, so reloading the page or opening the link twice leaves it usable until
// it is answered or expires.
Response ConnectorsApi::consentPage(const Request& request) {
  const std::string state = parseQuery(request.query)["state"];
  if (state.empty()) return expiredPage();
  auto pending = store_.authorisation(hashSecret(state), clock_());
  // No pending entry gives a null connector too, so the one test below covers both a dead state
  // and an id the catalog does not have.
  const ConnectorInfo* connector = pending ? findConnector(pending->connector_id) : nullptr;
  if (!connector) return expiredPage();
  return page(200, "Connect " + connector->name, consentPageHtml(state, connector->name));
}

Response ConnectorsApi::answerConsent(const Request& request) {
  auto form = parseQuery(request.body, true);
  const std::string state = form["state"];
  const std::string decision = form["decision"];
  // Checked before the state is taken: an unreadable answer does not use it up, and the user can
  // still go back and choose.
  if (state.empty() || (decision != "allow" && decision != "deny")) {
    return page(400, "Authorisation failed",
                "<h1>Something went wrong</h1>\n<p>The answer could not be read. Start "
                "connecting again in Lumenary.</p>");
  }
  // From here the state is spent, whether the answer is allow or deny. A second submit of the same
  // form finds nothing and gets the expired page, even if the first one connected.
  auto pending = store_.takeAuthorisation(hashSecret(state), clock_());
  const ConnectorInfo* connector = pending ? findConnector(pending->connector_id) : nullptr;
  if (!connector) return expiredPage();
  // Escaped for the bodies below; the titles use connector->name, since page() escapes those
  // itself.
  const std::string name = htmlEscape(connector->name);
  if (decision == "deny") {
    return page(200, connector->name + " not connected",
                "<h1>" + name +
                    " was not connected</h1>\n<p>You can close this tab and return to "
                    "Lumenary.</p>");
  }
  // The grant a real provider would hand back; kept sealed like a pasted key.
  store_.connect(pending->user_id, connector->id, box_.seal(randomHex(32)), clock_());
  return page(200, connector->name + " connected",
              "<h1>" + name + " is connected</h1>\n<p>You can close this tab</p>");
}

// The handlers keep a reference to connectors, so it must outlive the table; port is copied.
// Public pages get no user, while the route passes the signed-in one to handle(), with an origin
// worked out anew for each request.
void registerConnectorRoutes(RouteTable<User>& table, ConnectorsApi& connectors, uint16_t port) {
  table.publicPages([&connectors](const Request& request, const Segments& segments) {
    return connectors.handlePublic(request, segments);
  });
  // "connectors" is reserved for the API too, though nothing answers there.
  table.claim("connectors");
  table.claim("connections");
  table.route("", ConnectorsApi::owns,
              [&connectors, port](const User& user, const Request& request, const Segments& s) {
                return connectors.handle(user, request, s, localOrigin(request, port));
              });
}

}  // namespace lumenary::server
