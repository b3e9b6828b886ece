// The connector operations of the local API: the catalog, the user's
// connections, connecting by API key, disconnecting, and the browser
// authorisation with its consent page. With no network here the connection
// record (with its sealed secret) is the whole job; a real connector would use
// that secret to call Linear's or Attio's API.
// Single-threaded: called on the server's I/O thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/secret_box.h"
#include "connectors/connection_store.h"
#include "http/http_types.h"
#include "http/router.h"
#include "storage/store.h"

namespace lumenary::server {

class ConnectorsApi {
 public:
  ConnectorsApi(Database& db, SecretBox box, Clock clock);

  // Whether an authenticated operation with this path belongs here.
  static bool owns(const std::vector<std::string>& segments);
  // The consent page and its answer, reached from a browser without a bearer
  // (the one-time state is the credential). Nothing for any other path.
  std::optional<Response> handlePublic(const Request& request,
                                       const std::vector<std::string>& segments);
  // `origin` is this server's origin as the client reached it.
  Response handle(const User& user, const Request& request,
                  const std::vector<std::string>& segments, const std::string& origin);

 private:
  Response catalog();
  Response connections(const User& user);
  Response connectWithKey(const User& user, const std::string& id, const Request& request);
  Response disconnect(const User& user, const std::string& id);
  Response startAuthorisation(const User& user, const std::string& id, const std::string& origin);
  Response consentPage(const Request& request);
  Response answerConsent(const Request& request);

  ConnectionStore store_;
  SecretBox box_;
  Clock clock_;
};

// The consent page for a pending authorisation (exposed for tests).
std::string consentPageHtml(const std::string& state, const std::string& connector_name);

// The consent page anyone may open, and the signed-in operations under
// /connections; `port` is this server's, for the addresses it hands out.
void registerConnectorRoutes(RouteTable<User>& table, ConnectorsApi& connectors, uint16_t port);

}  // namespace lumenary::server
