// The tool catalogue as data. Most tools are one fixed request shape: a
// method, a path built from the record, the record fields that go to the
// query and those that go to the JSON body. Such a tool is one row, a Shape,
// served by one generic handler; the tools with logic of their own are rows
// naming their operation of `server`.
//
// Rows are registered in the order they are added. The annotation sets are
// shared objects made once per catalogue as the MCP layer expects; the
// Idempotent and Destructive sets are made fresh for each tool that uses one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/server.h"
#include "server/bridge.h"
#include "server/controls.h"
#include "server/server.h"

namespace dorivane::server {

// The path of a request: a fixed text, or built from the record.
template <class Rec>
class PathOf {
 public:
  PathOf(const char* fixed) : fixed_(fixed) {}  // NOLINT: a bare literal reads best in the table
  template <class F>
  requires std::is_invocable_r_v<std::string, const F&, const Rec&> PathOf(F build)
      : build_(std::move(build)) {}  // NOLINT

  std::string operator()(const Rec& in) const { return build_ ? build_(in) : std::string(fixed_); }

 private:
  std::string_view fixed_;
  std::function<std::string(const Rec&)> build_;
};

// One query parameter: texts with textQuery (only when not empty), numbers
// with intQuery (only when above zero).
template <class Rec>
struct Param {
  std::string_view key;
  std::variant<std::string Rec::*, int64_t Rec::*> member;
};

// When a body member is written.
enum class When {
  Always,      // texts and booleans as they are; an optional without value as null
  IfNotEmpty,  // texts only: left out when empty
  IfGiven,     // optionals and lists: left out when absent or null ([] is given)
};

template <class Rec>
struct Member {
  std::string_view key;
  std::variant<std::string Rec::*, bool Rec::*, std::optional<int64_t> Rec::*,
               std::optional<std::vector<int64_t>> Rec::*, std::optional<std::vector<mcp::Object>> Rec::*,
               std::optional<mcp::Object> Rec::*>
      member;
  When when = When::Always;
};

// One request shape. A JSON body is sent when body lists members or
// emptyObject is set (then "{}"); otherwise no bytes and no content type.
template <class Rec>
struct Shape {
  std::string_view method;
  PathOf<Rec> path;
  std::vector<Param<Rec>> query = {};
  std::vector<Member<Rec>> body = {};
  bool emptyObject = false;
};

namespace detail {

template <class Rec>
void put(Body& body, const Rec& in, const Member<Rec>& m) {
  std::visit(
      [&](auto ptr) {
        const auto& v = in.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (m.when == When::IfNotEmpty && v.empty()) return;
          body[m.key] = v;
        } else if constexpr (std::is_same_v<T, bool>) {
          body[m.key] = v;
        } else {
          if (!v) {
            if (m.when == When::Always) body[m.key] = nullptr;
            return;
          }
          if constexpr (std::is_same_v<typename T::value_type, int64_t>)
            body[m.key] = static_cast<std::int64_t>(*v);
          else if constexpr (std::is_same_v<typename T::value_type, mcp::Object>)
            body[m.key] = *v;
          else
            body[m.key] = jsonArray(*v);
        }
      },
      m.member);
}

}  // namespace detail

// The generic handler: query, body and path from the shape, then call.
template <class Rec>
void send(const server& s, const mcp::CallContext& ctx, const Shape<Rec>& shape, const Rec& in, mcp::ToolReply reply) {
  client::Query query;
  for (const auto& p : shape.query) {
    std::visit(
        [&](auto ptr) {
          if constexpr (std::is_same_v<std::decay_t<decltype(in.*ptr)>, std::string>)
            textQuery(query, p.key, in.*ptr);
          else
            intQuery(query, p.key, in.*ptr);
        },
        p.member);
  }
  std::optional<Body> body;
  if (shape.emptyObject || !shape.body.empty()) {
    body.emplace();
    for (const auto& m : shape.body) detail::put(*body, in, m);
  }
  s.call(ctx, shape.method, shape.path(in), query.empty() ? nullptr : &query, body ? &*body : nullptr,
         std::move(reply));
}

// The annotation set of a row.
enum class Hints {
  ReadOnly,                  // readOnlyHint
  Creates,                   // destructiveHint false (the tools that add something)
  Changes,                   // destructiveHint false (the tools that change something)
  IdempotentNonDestructive,  // idempotentHint, destructiveHint false
  Idempotent,                // idempotentHint only
  Destructive,               // destructiveHint true
  None,                      // no annotations member
};

template <class Rec>
using Operation = void (server::*)(const mcp::CallContext&, const Rec&, mcp::ToolReply) const;

class Catalogue {
 public:
  // Registers only the rows that controls admits; it must outlive the catalogue.
  Catalogue(mcp::Server& srv, std::shared_ptr<const server> self, const Controls& controls);

  // A tool of one fixed shape.
  template <class Rec>
  void add(std::string_view name, Hints hints, const mcp::Record<Rec>& input, std::string_view description,
           Shape<std::type_identity_t<Rec>> shape) {
    auto set = annotations(hints);
    if (!controls_.admits(name, set.get())) return;
    srv_.addTool(
        std::string(name), std::string(description), std::move(set), input,
        [self = self_, shape = std::move(shape)](const mcp::CallContext& ctx, const Rec& in, mcp::ToolReply reply) {
          send(*self, ctx, shape, in, std::move(reply));
        });
  }

  // A tool served by its own operation of `server`.
  template <class Rec>
  void add(std::string_view name, Hints hints, const mcp::Record<Rec>& input, std::string_view description,
           Operation<std::type_identity_t<Rec>> op) {
    auto set = annotations(hints);
    if (!controls_.admits(name, set.get())) return;
    srv_.addTool(std::string(name), std::string(description), std::move(set), input,
                 [self = self_, op](const mcp::CallContext& ctx, const Rec& in, mcp::ToolReply reply) {
                   ((*self).*op)(ctx, in, std::move(reply));
                 });
  }

 private:
  std::shared_ptr<const mcp::ToolAnnotations> annotations(Hints hints) const;

  mcp::Server& srv_;
  std::shared_ptr<const server> self_;
  const Controls& controls_;
  std::shared_ptr<const mcp::ToolAnnotations> readOnly_, creates_, changes_, idempotentNonDestructive_;
};

// Registers tools 1 to 30 of the catalogue, and 31 to 35 when
// controls.allowDestructive, each only when controls admits it.
void registerTools(mcp::Server& srv, std::shared_ptr<const server> self, const Controls& controls);

}  // namespace dorivane::server
