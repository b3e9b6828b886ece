/*
 * Walks through sign-in over HTTP, where each response supplies what the next request needs: the
 * authorize URL holds the request id, the login redirect holds the code, and the code is exchanged
 * for a token. A response with an unexpected status throws with the name of its step and the body.
 */
#include "sign_in.h"

#include <stdexcept>

#include "http/http_util.h"
#include "http_client.h"

namespace lumenary::testing {

SignedIn signInAs(uint16_t port, const std::string& email) {
  using nlohmann::json;
  const std::string redirect = "http://localhost:4747/callback";
  HttpResponse authorize = httpRequest(
      port, "GET", "/auth/authorize-url?redirect_uri=" + server::urlEncode(redirect) + "&state=s");
  if (authorize.status != 200) throw std::runtime_error("authorize-url: " + authorize.body);
  const std::string url = authorize.json()["url"];
  // The 8 is the length of "request=". Everything after it is taken, so request has to be the last
  // parameter of the URL.
  const std::string request_id = url.substr(url.find("request=") + 8);
  HttpResponse login = httpRequest(port, "POST", "/auth/login",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "request=" + request_id + "&email=" + server::urlEncode(email));
  const std::string location = login.header("location");
  // The redirect itself is the answer wanted here, and its target is only read for the code, never
  // fetched.
  if (login.status != 302 || location.find("code=") == std::string::npos) {
    throw std::runtime_error("login: " + login.body);
  }
  auto query = server::parseQuery(location.substr(location.find('?') + 1));
  HttpResponse token =
      httpRequest(port, "POST", "/auth/token", {{"Content-Type", "application/json"}},
                  json{{"code", query["code"]}}.dump());
  if (token.status != 200) throw std::runtime_error("token: " + token.body);
  json body = token.json();
  return SignedIn{body["accessToken"], body["user"]["id"]};
}

}  // namespace lumenary::testing
