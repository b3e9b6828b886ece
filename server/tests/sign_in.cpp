#include "sign_in.h"

#include <regex>
#include <stdexcept>

#include "http/http_util.h"
#include "http_client.h"

namespace lumenary::testing {

SignedIn signInAs(uint16_t port, const std::string& email, const std::string& redirect) {
  using nlohmann::json;
  const auto fail = [](const std::string& step, const std::string& detail) {
    throw std::runtime_error("sign-in, " + step + ": " + detail);
  };
  const std::string state = "state-" + email;
  HttpResponse authorize =
      httpRequest(port, "GET",
                  "/auth/authorize-url?redirect_uri=" + server::urlEncode(redirect) +
                      "&state=" + server::urlEncode(state) + "&screen_hint=sign-in");
  if (authorize.status != 200) fail("authorize URL", authorize.body);
  const std::string url = authorize.json()["url"];
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  if (url.rfind(origin + "/", 0) != 0) fail("authorize URL off this server", url);

  HttpResponse page = httpRequest(port, "GET", url.substr(origin.size()));
  std::smatch request;
  if (page.status != 200 || page.header("content-type").find("text/html") == std::string::npos ||
      page.body.find("name=\"email\"") == std::string::npos ||
      !std::regex_search(page.body, request,
                         std::regex("name=\"request\" value=\"([0-9a-f]+)\""))) {
    fail("login page", std::to_string(page.status) + " " + page.body);
  }

  HttpResponse login = httpRequest(
      port, "POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
      "request=" + request[1].str() + "&email=" + server::urlEncode(email));
  const std::string location = login.header("location");
  if (login.status != 302 || location.rfind(redirect + "?", 0) != 0) {
    fail("login form", std::to_string(login.status) + " " + location + " " + login.body);
  }
  auto query = server::parseQuery(location.substr(location.find('?') + 1));
  if (query["state"] != state) fail("redirect state", location);
  if (query["code"].empty()) fail("redirect code", location);

  HttpResponse token =
      httpRequest(port, "POST", "/auth/token", {{"Content-Type", "application/json"}},
                  json{{"code", query["code"]}}.dump());
  if (token.status != 200) fail("code exchange", token.body);
  json body = token.json();
  return SignedIn{body["accessToken"], body.value("refreshToken", ""), body["user"]["id"],
                  body["user"]["email"]};
}

}  // namespace lumenary::testing
