// The request router: routes by method and path, route groups with their
// own middleware (the access guards), sub-routers mounted under a prefix,
// path parameters and the not-found and wrong-method answers.
//
// Patterns: "/admin/models/{id}/toggle" (a name in braces matches one
// non-empty segment, read with Request::Param), "/static/*" (the rest of
// the path, at least one more segment, read as Param("*")). Paths match
// exactly: "/a/" is not "/a". Static segments win over parameters, and
// parameters over "*".
//
// A sub-router mounted at "/dashboard/keys" receives "/dashboard/keys",
// "/dashboard/keys/" (both as its "/") and everything below, with the path
// seen from its prefix. Its Use middleware runs before it routes, so a
// guard answers before its 404 or 405; a group's middleware wraps each of
// its routes, so a 405 on such a route comes before the guard.
//
// A path that matches no route gets the NotFound handler (404 "404 not
// found"); a route without the request's method gets the MethodNotAllowed
// handler (by default 405 with one Allow header per method of the path and
// an empty body); a method the router does not know at all goes to
// MethodNotAllowed without Allow headers. A
// sub-router without its own NotFound uses its parent's.
//
// Built once at start, then only read: Serve may run from many requests at
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"

namespace qv::httpapi {

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// A handler that calls self->method(req, w); self must outlive the route
// table.
template <class T>
Handler Bind(T* self, Task<void> (T::*method)(Request&, ResponseWriter&)) {
  return [self, method](Request& req, ResponseWriter& w) { return (self->*method)(req, w); };
}

class Router;

// Routes registered on a router behind extra middleware.
class RouteGroup {
public:
  void Handle(Method m, std::string_view pattern, Handler h);
  // Every method, known or not.
  void Any(std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle(Method::GET, pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle(Method::POST, pattern, std::move(h)); }
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);
  // A nested group: this group's middleware, then mw.
  RouteGroup Group(Middleware mw) const;

private:
  friend class Router;
  RouteGroup(Router* r, std::vector<Middleware> mws) : router_(r), mws_(std::move(mws)) {}
  Handler Wrap(Handler h) const;

  Router* router_;
  std::vector<Middleware> mws_;
};

class Router {
public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around everything this router answers, its 404 and 405
  // included. Call before the router serves.
  void Use(Middleware mw);

  void Handle(Method m, std::string_view pattern, Handler h) { Root().Handle(m, pattern, std::move(h)); }
  void Any(std::string_view pattern, Handler h) { Root().Any(pattern, std::move(h)); }
  void Get(std::string_view pattern, Handler h) { Root().Get(pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Root().Post(pattern, std::move(h)); }
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub) { Root().Mount(prefix, std::move(sub)); }
  RouteGroup Group(Middleware mw) { return Root().Group(std::move(mw)); }

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // Answers the request by its RoutePath.
  Task<void> Serve(Request& req, ResponseWriter& w) const;

private:
  friend class RouteGroup;
  struct Node;
  struct Endpoints;

  RouteGroup Root() { return RouteGroup(this, {}); }
  void Add(Method m, bool any, std::string_view pattern, Handler h);
  void AddMount(std::string_view prefix, Router* sub, Handler h);
  Task<void> Dispatch(Request& req, ResponseWriter& w) const;
  void Rebuild();

  std::unique_ptr<Node> root_;
  std::vector<Middleware> use_;
  Handler not_found_;
  Handler method_not_allowed_;
  bool own_not_found_ = false;
  bool own_method_not_allowed_ = false;
  Handler entry_;
};

// The plain not-found answer: 404, "404 not found" and a newline.
void writeNotFound(ResponseWriter& w);
Task<void> NotFoundAnswer(Request& req, ResponseWriter& w);

}  // namespace qv::httpapi
