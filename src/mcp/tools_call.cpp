// tools/call: read the params as a name and arguments, find the tool, take
// the arguments as an object (absent and null count as {}), check them against
// the tool's schema, then run the tool with its decoded record. Every outcome
// after the lookup is a tool result: a handler's result as it is, a handler's
// error and a failed check as a result with the error flag and the error's
// text. Only unreadable params and an unknown tool are JSON-RPC errors.
//
// The call's message, context and argument object live in one shared record
// that the completion holds, since a tool answers later, from the HTTP loop.
// A tool that runs out of memory (std::bad_alloc) fails its call alone, with
// the -32603 out-of-memory error.
#include <new>
#include <optional>
#include <utility>

#include "json/writer.h"
#include "mcp/methods_detail.h"

namespace dorivane::mcp::detail {

namespace {

struct Call {
  Call(std::shared_ptr<const Message> message, RequestContext request, const boost::json::value* arguments)
      : msg(std::move(message)), ctx(std::move(request), arguments) {}
  std::shared_ptr<const Message> msg;
  CallContext ctx;
  boost::json::object empty;  // the arguments when absent or null
  // Taken by the tool's completion, which holds only this record, or by the
  // handling of an allocation that failed inside the tool before it
  // completed (the completion may run on another thread meanwhile).
  std::optional<SharedAnswer> answer;
};

// The call's answer for a tool outcome. A text that cannot get its memory is
// the request's error instead, so the loop thread that completes a call never
// meets the failure.
Result<std::string> answerOf(Result<ToolResult> r, CallTrace* trace) {
  if (trace) {
    if (r) trace->status = r->status;
    if (!r || r->isError) trace->outcome = CallTrace::Outcome::ToolError;
  }
  try {
    if (!r) return toolResultText(r.error().message, true);
    ToolResult& result = *r;
    if (result.escaped) return toolResultText(std::move(*result.escaped), result.isError);
    return toolResultText(result.text, result.isError);
  } catch (const std::bad_alloc&) {
    return std::unexpected(outOfMemory());
  }
}

void markToolError(CallTrace* trace) {
  if (trace != nullptr) trace->outcome = CallTrace::Outcome::ToolError;
}

}  // namespace

}  // namespace dorivane::mcp::detail

namespace dorivane::mcp {

bool deletes(const Tool& t) {
  return (t.annotations && t.annotations->destructiveHint.value_or(false)) || t.name.starts_with("delete_");
}

const Grants::Scope& neededScope(const Grants& g, const Tool& t) {
  if (t.annotations && t.annotations->readOnlyHint) return g.read;
  if (deletes(t)) return g.remove;
  return g.write;
}

std::string_view outcomeName(CallTrace::Outcome o) {
  switch (o) {
    case CallTrace::Outcome::Ok:
      return "ok";
    case CallTrace::Outcome::ToolError:
      return "tool_error";
    case CallTrace::Outcome::Refused:
      return "refused";
    case CallTrace::Outcome::Cancelled:
      return "cancelled";
  }
  return "ok";
}

Error insufficientScope(const Grants::Scope& s) {
  std::string data = "{\"scope\":";
  json::appendString(data, s.name, json::Escape::Plain);
  data += '}';
  Error e(codes::kInsufficientScope, "insufficient scope: the call needs " + detail::quote(s.name), std::move(data));
  e.kind = ErrorKind::InsufficientScope;
  return e;
}

}  // namespace dorivane::mcp

namespace dorivane::mcp::detail {

void handleToolsCall(Request& req) {
  ParamsReader p("tools/call", req.paramsType, req.msg->params);
  if (auto r = p.start(); !r) return req.respond(std::unexpected(r.error()));
  auto name = p.text("name");
  if (!name) return req.respond(std::unexpected(name.error()));

  const Tool* tool = req.server.findTool(*name);
  if (CallTrace* t = req.ctx.trace.get()) {
    t->toolName = *name;
    t->tool = tool;
    if (tool) {
      t->readOnly = tool->annotations && tool->annotations->readOnlyHint;
      t->deleting = deletes(*tool);
    }
  }
  if (!tool) return req.respond(std::unexpected(Error(codes::kInvalidParams, "unknown tool " + quote(*name))));
  if (req.ctx.grants) {
    const Grants::Scope& need = neededScope(*req.ctx.grants, *tool);
    if (!need.granted) return req.respond(std::unexpected(insufficientScope(need)));
  }

  const boost::json::value* arguments = p.members().if_contains("arguments");
  if (arguments && !arguments->is_null() && !arguments->is_object()) {
    std::string text = "validating \"arguments\": unmarshaling arguments: cannot unmarshal ";
    text += kindName(*arguments);
    text += " into an object";
    markToolError(req.ctx.trace.get());
    return req.respond(toolResultText(text, true));
  }

  // The arguments raw, exactly as sent; a null pointer when absent.
  // The context moves into the call's record: req.ctx is not read after this.
  auto call = std::make_shared<Call>(req.msg, std::move(req.ctx), arguments);
  CallTrace* trace = call->ctx.trace.get();
  const boost::json::object& args = arguments && arguments->is_object() ? arguments->as_object() : call->empty;

  if (tool->input) {
    if (auto checked = checkArguments(*tool->input, args); !checked) {
      markToolError(trace);
      return req.respond(toolResultText(checked.error().message, true));
    }
  }
  if (!tool->invoke) {
    markToolError(trace);
    return req.respond(toolResultText("tool " + quote(tool->name) + " has no handler", true));
  }

  // Every error of the tool, the decoding of its record included, reaches the
  // client as a result with the error flag.
  call->answer.emplace(std::exchange(req.respond, nullptr));
  try {
    tool->invoke(call->ctx, args, [call](Result<ToolResult> r) {
      // Taken out of the record, so that it is called once and goes with this call.
      if (Respond respond = call->answer->take()) respond(answerOf(std::move(r), call->ctx.trace.get()));
    });
  } catch (const std::bad_alloc&) {
    if (Respond respond = call->answer->take()) respond(std::unexpected(outOfMemory()));
  }
}

}  // namespace dorivane::mcp::detail
