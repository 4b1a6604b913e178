/*
 * Keeps handlers in a tree keyed by path segment and picks one for each request. Registration
 * splits a pattern with ParsePattern, walks or grows the tree, and stores the handler already
 * wrapped in its group's middleware; a bad or conflicting pattern throws std::logic_error. When
 * serving, entry_ runs the Use middleware around Dispatch, which searches the tree, copies path
 * parameters into the request and returns the task of a route, a mounted sub-router or a fallback.
 * Nothing here locks, so registration must be finished before the first Serve.
 */
#include "httpapi/router.hpp"

#include <array>
#include <stdexcept>

namespace qv::httpapi {

namespace {

// Sizes by_method, which is indexed by the enum value; Method::Unknown must not be used as an
// index.
constexpr std::size_t kMethods = 9;  // the known methods, Method::GET .. Method::TRACE

// Writes no Allow headers itself: Dispatch has already added them when the path has a route for
// another method.
Task<void> MethodNotAllowedAnswer(Request&, ResponseWriter& w) {
  w.WriteHeader(405);
  co_return;
}

std::logic_error BadRoute(std::string_view what, std::string_view pattern) {
  return std::logic_error(std::string(what) + ": " + std::string(pattern));
}

}  // namespace

void writeNotFound(ResponseWriter& w) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 not found\n");
}

Task<void> NotFoundAnswer(Request&, ResponseWriter& w) {
  writeNotFound(w);
  co_return;
}

// The handlers of one pattern. An empty std::function marks a method without a route.
struct Router::Endpoints {
  std::array<Handler, kMethods> by_method;
  Handler any;

  // Only known methods are served; "any" means any of those.
  const Handler* Find(Method m) const {
    if (m == Method::Unknown) return nullptr;
    const auto& h = by_method[static_cast<std::size_t>(m)];
    // A handler for the exact method wins over the one registered for any method.
    if (h) return &h;
    if (any) return &any;
    return nullptr;
  }
  void SetAllow(http::fields& f) const {
    for (std::size_t i = 0; i < kMethods; ++i) {
      // insert adds a field where set would replace it, so each method gets its own Allow header.
      if (by_method[i] || any) f.insert(http::field::allow, MethodName(static_cast<Method>(i)));
    }
  }
};

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Endpoints> endpoints;  // routes that end here
  std::unique_ptr<Endpoints> catch_all;  // routes "<here>/*"
  Handler mount;                         // a sub-router mounted here

  const Node* Static(std::string_view seg) const {
    for (const auto& [s, n] : statics) {
      if (s == seg) return n.get();
    }
    return nullptr;
  }
  // Children are held by pointer, so the returned reference stays valid when statics grows and
  // reallocates.
  Node& StaticChild(std::string_view seg) {
    for (auto& [s, n] : statics) {
      if (s == seg) return *n;
    }
    statics.emplace_back(std::string(seg), std::make_unique<Node>());
    return *statics.back().second;
  }
};

namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// What Search found. The handler pointers point into the tree and the params view node names and
// the request path, so nothing here may outlive either.
struct Found {
  const Handler* handler = nullptr;
  const Handler* mount = nullptr;
  std::string_view mount_tail;  // the path below the mount point, without its leading "/"
  Params params;
  // A route for the path that lacks the request's method, for the 405.
  const void* other = nullptr;
};

}  // namespace

namespace {

// Depth-first match of rest below n, backtracking from static child to parameter to catch-all. A
// template because Node and Endpoints are private to Router and cannot be named here; Dispatch
// supplies them.
template <class NodeT, class EndpointsT>
bool Search(const NodeT* n, std::string_view rest, Method m, Params& params, Found& f) {
  const auto slash = rest.find('/');
  const bool more = slash != std::string_view::npos;
  const std::string_view seg = rest.substr(0, slash);
  const std::string_view tail = more ? rest.substr(slash + 1) : std::string_view{};

  auto at = [&](const NodeT* c) -> bool {
    // A mount takes the request whatever its method, and ends the search. The tail is empty both
    // for the bare prefix and for the prefix with a trailing slash.
    if (c->mount) {
      f.mount = &c->mount;
      f.mount_tail = tail;
      f.params = params;
      return true;
    }
    if (more) return Search<NodeT, EndpointsT>(c, tail, m, params, f);
    if (!c->endpoints) return false;
    if (const Handler* h = c->endpoints->Find(m)) {
      f.handler = h;
      f.params = params;
      return true;
    }
    // Remembers only the first method mismatch and lets the search go on: with POST /a/b and GET
    // /a/{x} registered, GET /a/b is answered by the second.
    if (f.other == nullptr) f.other = c->endpoints.get();
    return false;
  };

  if (const NodeT* c = n->Static(seg); c != nullptr && at(c)) return true;
  if (n->param && !seg.empty()) {
    params.emplace_back(n->param_name, seg);
    if (at(n->param.get())) return true;
    // Takes the failed branch's parameter back out, so a catch-all tried next does not report it.
    params.pop_back();
  }
  if (n->catch_all) {
    if (const Handler* h = n->catch_all->Find(m)) {
      f.handler = h;
      f.params = params;
      f.params.emplace_back("*", rest);
      return true;
    }
    if (f.other == nullptr) f.other = n->catch_all.get();
  }
  return false;
}

}  // namespace

Router::Router()
    : root_(std::make_unique<Node>()), not_found_(NotFoundAnswer), method_not_allowed_(MethodNotAllowedAnswer) {
  Rebuild();
}

Router::~Router() = default;

void Router::Use(Middleware mw) {
  use_.push_back(std::move(mw));
  Rebuild();
}

void Router::NotFound(Handler h) {
  not_found_ = std::move(h);
  // Stops AddMount from replacing this handler with the parent's.
  own_not_found_ = true;
}

void Router::MethodNotAllowed(Handler h) {
  method_not_allowed_ = std::move(h);
  own_method_not_allowed_ = true;
}

// Wraps from last to first, so the first Use ends up outermost: Use(a), Use(b) gives
// a(b(Dispatch)). Each Use builds the chain anew, so earlier middleware factories are called
// again. The innermost handler holds this, which is why the router must stay at its address.
void Router::Rebuild() {
  Handler h = [this](Request& req, ResponseWriter& w) { return Dispatch(req, w); };
  for (auto it = use_.rbegin(); it != use_.rend(); ++it) h = (*it)(std::move(h));
  entry_ = std::move(h);
}

Task<void> Router::Serve(Request& req, ResponseWriter& w) const { return entry_(req, w); }

// Not a coroutine itself: it picks the handler and hands back the handler's
// own task, so a request passes no extra frame per router on its way.
Task<void> Router::Dispatch(Request& req, ResponseWriter& w) const {
  const std::string_view path = req.RoutePath();
  Params params;
  Found f;
  const bool found = !path.empty() && path.front() == '/' &&
                     Search<Node, Endpoints>(root_.get(), path.substr(1), req.Verb(), params, f);
  if (found) {
    // Copies names and values into strings, since Search returned only views.
    for (const auto& [k, v] : f.params) req.AddParam(std::string(k), std::string(v));
  }
  if (found && f.mount != nullptr) {
    // The sub-router routes by this shortened path: a tail of "7/edit" becomes "/7/edit", an empty
    // one "/".
    req.route_path_ = "/" + std::string(f.mount_tail);
    return (*f.mount)(req, w);
  }
  // Must come before the check of f.other, which Search also sets for an unknown method; otherwise
  // Allow headers would be added.
  if (req.Verb() == Method::Unknown) return method_not_allowed_(req, w);
  if (found) return (*f.handler)(req, w);
  if (f.other != nullptr) {
    // The Allow list belongs to the plain 405; an own handler answers as
    // it sees fit.
    if (!own_method_not_allowed_) static_cast<const Endpoints*>(f.other)->SetAllow(w.Header());
    return method_not_allowed_(req, w);
  }
  return not_found_(req, w);
}

namespace {

struct Segment {
  enum Kind { Static, Param, Rest } kind;
  std::string_view text;
};

// Splits "/models/{id}" into Static "models" and Param "id". A trailing slash yields a last empty
// Static segment, so "/a/" and "/a" end at different nodes. The texts are views into pattern.
std::vector<Segment> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') throw BadRoute("pola rute harus diawali /", pattern);
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "*") {
      if (slash != std::string_view::npos) throw BadRoute("* hanya boleh di akhir pola", pattern);
      out.push_back({Segment::Rest, seg});
      return out;
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      out.push_back({Segment::Param, seg.substr(1, seg.size() - 2)});
    } else {
      // Braces and stars count only as a whole segment; "a{b}" is rejected rather than matched
      // literally.
      if (seg.find_first_of("{}*") != std::string_view::npos) throw BadRoute("segmen pola tidak sah", pattern);
      out.push_back({Segment::Static, seg});
    }
    if (slash == std::string_view::npos) return out;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

void Router::Add(Method m, bool any, std::string_view pattern, Handler h) {
  const auto segs = ParsePattern(pattern);
  Node* n = root_.get();
  std::unique_ptr<Endpoints>* slot = nullptr;
  for (const auto& s : segs) {
    if (n->mount) throw BadRoute("rute di bawah sub-router", pattern);
    switch (s.kind) {
      case Segment::Static: n = &n->StaticChild(s.text); break;
      case Segment::Param:
        // A node has one parameter child shared by all patterns through it, so "/u/{id}" and
        // "/u/{name}/x" conflict.
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->param_name = std::string(s.text);
        } else if (n->param_name != s.text) {
          throw BadRoute("nama parameter bertabrakan", pattern);
        }
        n = n->param.get();
        break;
      case Segment::Rest: slot = &n->catch_all; break;
    }
  }
  if (slot == nullptr) {
    if (n->mount) throw BadRoute("rute di tempat sub-router", pattern);
    slot = &n->endpoints;
  }
  if (!*slot) *slot = std::make_unique<Endpoints>();
  // With any set, m is Method::Unknown and is not used as an index. Any and a single method may
  // share a pattern, as they fill different slots.
  Handler& target = any ? (*slot)->any : (*slot)->by_method[static_cast<std::size_t>(m)];
  if (target) throw BadRoute("rute terdaftar dua kali", pattern);
  target = std::move(h);
}

void Router::AddMount(std::string_view prefix, Router* sub, Handler h) {
  // Copies the handler as it is now: a NotFound set on the parent after the mount does not reach
  // the sub-router.
  if (!sub->own_not_found_) sub->not_found_ = not_found_;
  const auto segs = ParsePattern(prefix);
  Node* n = root_.get();
  for (const auto& s : segs) {
    // Only non-empty static segments are allowed, so "/", "/a/" and "/{id}" are refused as
    // prefixes.
    if (s.kind != Segment::Static || s.text.empty()) throw BadRoute("awalan sub-router tidak sah", prefix);
    if (n->mount) throw BadRoute("sub-router di bawah sub-router", prefix);
    n = &n->StaticChild(s.text);
  }
  // The mount point must be unused, because Search stops at a mount and would hide routes on or
  // below it.
  if (n->mount || n->endpoints || n->catch_all || !n->statics.empty() || n->param) {
    throw BadRoute("awalan sub-router sudah dipakai", prefix);
  }
  n->mount = std::move(h);
}

// Applies the group's middleware at registration, the first one outermost, so it runs only once
// its route has been chosen.
Handler RouteGroup::Wrap(Handler h) const {
  for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void RouteGroup::Handle(Method m, std::string_view pattern, Handler h) {
  // Unknown lies outside by_method, so it is refused before Add can index with it.
  if (m == Method::Unknown) throw BadRoute("metode tidak dikenal", pattern);
  router_->Add(m, false, pattern, Wrap(std::move(h)));
}

void RouteGroup::Any(std::string_view pattern, Handler h) {
  router_->Add(Method::Unknown, true, pattern, Wrap(std::move(h)));
}

void RouteGroup::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  // The handler owns the sub-router, and a middleware that answers alone
  // (a service missing) drops the handler it wraps: the mount keeps its own
  // reference until the sub-router has been linked.
  const std::shared_ptr<Router> linked = sub;
  Handler h = [sub = std::move(sub)](Request& req, ResponseWriter& w) { return sub->Serve(req, w); };
  router_->AddMount(prefix, linked.get(), Wrap(std::move(h)));
}

RouteGroup RouteGroup::Group(Middleware mw) const {
  // Works on a copy, so the outer group's later routes do not get mw.
  auto mws = mws_;
  mws.push_back(std::move(mw));
  return RouteGroup(router_, std::move(mws));
}

}  // namespace qv::httpapi
