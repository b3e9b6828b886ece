// The one table of operations that answer with a whole response. Domains
// register their routes (method, path pattern, handler); the table decodes the
// path, answers CORS preflights, asks for sign-in before it tells a known path
// from a missing method, and hands everything else to the fallback (the
// interface's files). `Caller` is whoever a request's credentials name.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_types.h"
#include "http/json_response.h"

namespace lumenary::server {

using Segments = std::vector<std::string>;
using PathMatch = std::function<bool(const Segments&)>;

// The decoded segments of a path, without trailing empty ones; nothing when
// a segment is not valid percent-encoding.
std::optional<Segments> pathSegments(const std::string& path);
// A path pattern such as "/sessions/*", where "*" is any one segment.
PathMatch pathPattern(std::string_view pattern);
// The first segment of a pattern ("/sessions/*" → "sessions").
std::string firstSegment(std::string_view pattern);

inline Response notSignedIn() {
  return errorResponse(401, "Not authenticated: the access token is missing, invalid or expired",
                       "UNAUTHORIZED");
}

template <class Caller>
class RouteTable {
 public:
  using Authenticate = std::function<std::optional<Caller>(const Request&)>;
  using PublicAnswer = std::function<Response(const Request&, const Segments&)>;
  // Answers when the request is its own, nothing otherwise.
  using MaybeAnswer = std::function<std::optional<Response>(const Request&, const Segments&)>;
  using SignedInAnswer = std::function<Response(const Caller&, const Request&, const Segments&)>;

  explicit RouteTable(Authenticate authenticate) : authenticate_(std::move(authenticate)) {}

  // An operation anyone may call.
  void publicRoute(std::string method, std::string_view pattern, PublicAnswer answer) {
    claim(firstSegment(pattern));
    publics_.push_back(
        [method = std::move(method), path = pathPattern(pattern), answer = std::move(answer)](
            const Request& request, const Segments& segments) -> std::optional<Response> {
          if (request.method != method || !path(segments)) return std::nullopt;
          return answer(request, segments);
        });
  }
  void publicPages(MaybeAnswer answer) { publics_.push_back(std::move(answer)); }

  // A signed-in operation. An empty method lets the handler answer every
  // method itself (and refuse the ones it lacks).
  void route(std::string method, std::string_view pattern, SignedInAnswer answer) {
    claim(firstSegment(pattern));
    route(std::move(method), pathPattern(pattern), std::move(answer));
  }
  // The same with a path test of its own; its first segment must be claimed.
  void route(std::string method, PathMatch path, SignedInAnswer answer) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(answer)});
  }
  // Every operation under /{first_segment}/… goes to `answer` after sign-in.
  void mount(const std::string& first_segment, SignedInAnswer answer) {
    claim(first_segment);
    mounts_[first_segment] = std::move(answer);
  }
  // A first path segment that belongs to the API: never served as a page.
  void claim(const std::string& first_segment) { claimed_.insert(first_segment); }
  // GET and HEAD outside the API (the interface's files).
  void fallback(PublicAnswer answer) { fallback_ = std::move(answer); }

  Response handle(const Request& request) const {
    const std::optional<Segments> parsed = pathSegments(request.path);
    if (!parsed) return errorResponse(400, "Malformed request path", "BAD_PATH");
    const Segments& segments = *parsed;
    const std::string& method = request.method;
    if (method == "OPTIONS") {
      Response response;
      response.status = 204;
      response.content_type.clear();
      return response;
    }
    for (const MaybeAnswer& page : publics_) {
      if (auto response = page(request, segments)) return std::move(*response);
    }
    if (!segments.empty() && claimed_.count(segments[0]) > 0) {
      const std::optional<Caller> caller = authenticate_(request);
      if (auto mounted = mounts_.find(segments[0]); mounted != mounts_.end()) {
        if (!caller) return notSignedIn();
        return mounted->second(*caller, request, segments);
      }
      // A path no route names is unknown to everyone; a known one asks for
      // sign-in before it refuses a method it lacks.
      const bool known = std::any_of(routes_.begin(), routes_.end(),
                                     [&](const Route& r) { return r.path(segments); });
      if (!known) return noSuchOperation(request);
      if (!caller) return notSignedIn();
      for (const Route& route : routes_) {
        if ((route.method.empty() || route.method == method) && route.path(segments)) {
          return route.answer(*caller, request, segments);
        }
      }
      return errorResponse(405, "Method not allowed", "METHOD_NOT_ALLOWED");
    }
    if ((method == "GET" || method == "HEAD") && fallback_) return fallback_(request, segments);
    return noSuchOperation(request);
  }

  static Response noSuchOperation(const Request& request) {
    return errorResponse(404, "No such operation: " + request.method + " " + request.path,
                         "NOT_FOUND");
  }

 private:
  struct Route {
    std::string method;
    PathMatch path;
    SignedInAnswer answer;
  };

  Authenticate authenticate_;
  std::vector<MaybeAnswer> publics_;
  std::vector<Route> routes_;
  std::map<std::string, SignedInAnswer> mounts_;
  std::set<std::string> claimed_;
  PublicAnswer fallback_;
};

}  // namespace lumenary::server
