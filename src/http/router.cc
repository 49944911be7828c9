#include "http/router.h"

#include <map>
#include <vector>

namespace keelbox::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;  // the ":name" child
  std::string param_name;
  std::unique_ptr<Route> route;
};

namespace {

// Splits "/a/b/c" into {"a","b","c"}; "/" gives one empty segment, "/a/" gives {"a",""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string JoinPaths(std::string_view prefix, std::string_view segment) {
  std::string out(prefix);
  if (segment.empty()) return out;
  const bool prefix_slash = !out.empty() && out.back() == '/';
  const bool segment_slash = segment.front() == '/';
  if (prefix_slash && segment_slash) {
    segment.remove_prefix(1);
  } else if (!prefix_slash && !segment_slash) {
    out += '/';
  }
  out += segment;
  return out;
}

void RouteGroup::Add(Method method, std::string_view segment, Auth auth, Runs runs,
                     Handler handler) {
  router_->Add(method, JoinPaths(prefix_, segment), auth, runs, std::move(handler));
}

void RouteGroup::Add(Method method, std::string_view segment, Auth auth, Handler handler) {
  Add(method, segment, auth, Runs::kMayBlock, std::move(handler));
}

RouteGroup RouteGroup::Group(std::string_view segment) const {
  return RouteGroup(*router_, JoinPaths(prefix_, segment));
}

Router::Router() = default;
Router::~Router() = default;

void Router::Add(Method method, std::string_view path, Auth auth, Handler handler) {
  Add(method, path, auth, Runs::kMayBlock, std::move(handler));
}

void Router::Add(Method method, std::string_view path, Auth auth, Runs runs, Handler handler) {
  auto refuse = [&](std::string_view why) {
    if (!error_) {
      error_ = Error(ErrorKind::kInvalidArgument, "route " + std::string(MethodName(method)) + " " +
                                                      std::string(path) + ": " + std::string(why));
    }
  };
  if (path.empty() || path.front() != '/') return refuse("the path must begin with \"/\"");
  if (!handler) return refuse("no handler");

  auto& root = trees_[static_cast<size_t>(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      const std::string_view name = seg.substr(1);
      if (name.empty()) return refuse("a parameter needs a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        return refuse("parameter \":" + std::string(name) +
                      "\" conflicts with \":" + node->param_name + "\"");
      }
      node = node->param.get();
    } else {
      auto it = node->fixed.find(seg);
      if (it == node->fixed.end()) {
        it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (node->route) return refuse("registered twice");
  node->route =
      std::make_unique<Route>(Route{method, std::string(path), auth, runs, std::move(handler)});
  ++count_;
}

Status Router::Check() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

namespace {

template <class Node>
const Route* MatchFrom(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                       StringPairs* params) {
  if (i == segs.size()) return node->route.get();
  const std::string_view seg = segs[i];
  if (auto it = node->fixed.find(seg); it != node->fixed.end()) {
    if (const Route* r = MatchFrom(it->second.get(), segs, i + 1, params)) return r;
  }
  if (node->param && !seg.empty()) {
    const size_t mark = params ? params->size() : 0;
    if (params) params->emplace_back(node->param_name, std::string(seg));
    if (const Route* r = MatchFrom(node->param.get(), segs, i + 1, params)) return r;
    if (params) params->resize(mark);
  }
  return nullptr;
}

}  // namespace

const Route* Router::Match(Method method, std::string_view path, StringPairs* params) const {
  const auto& root = trees_[static_cast<size_t>(method)];
  if (!root || path.empty() || path.front() != '/') return nullptr;
  const auto segs = Segments(path);
  return MatchFrom(root.get(), segs, 0, params);
}

}  // namespace keelbox::http
