// Test harness for the method layer: feeds JSON-RPC message texts straight to
// Methods::accept and captures what it answers (the result text, or the error
// rendered as {"code","message","data"}) and the notifications it sends.
// A small synthetic Server stands in for the real catalogue: tools with test
// records and handlers, one resource and two prompts with fake handlers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/reader.h"
#include "mcp/schema.h"
#include "mcp/server.h"

namespace dorivane::mcp::testing {

// Tests write messages with req or note and pass them to Harness::send, which turns the text into
// a Message and hands it to Methods::accept with two callbacks: one fills a Slot with the answer,
// the other collects notifications. Harness::call wraps send for answers that arrive before it
// returns. The catalogue's handlers share Seen and ReadScript with the Harness through shared
// pointers, so a test can check what ran and steer the next read. One Harness is one session, and
// its server must be filled before the first message.
struct IdInput {
  int64_t ID = 0;
};
struct EmptyInput {};
struct TagsInput {
  std::optional<std::vector<int64_t>> Tags;
  std::optional<std::string> Note;
};

inline const auto idRecord = record<IdInput>("articleIDInput", field("ID", "id", &IdInput::ID, Required, "article id"));
inline const auto emptyRecord = record<EmptyInput>("emptyInput");
inline const auto tagsRecord =
    record<TagsInput>("tagsInput", field("Tags", "tags", &TagsInput::Tags, Optional, "tag ids"),
                      field("Note", "note", &TagsInput::Note, Optional, "a note"));

inline std::string renderError(const Error& e) {
  json::Writer w(json::Escape::Plain);
  w.beginObject().key("code").integer(e.code).key("message").string(e.message);
  // The key is left out when there is no data, so most expected strings end right after the
  // message.
  if (!e.data.empty()) w.key("data").raw(e.data);
  w.endObject();
  return w.take();
}

// One answer slot, filled by Respond from whatever thread answers.
struct Slot {
  std::mutex mu;
  // Counted instead of flagged, so that a second answer to one request is noticed; Harness::call
  // expects exactly one.
  int calls = 0;
  std::string text;  // the result text, or "error " + renderError
  bool isError = false;

  void fill(Result<std::string> r) {
    std::lock_guard lock(mu);
    ++calls;
    isError = !r;
    text = r ? *r : "error " + renderError(r.error());
  }
};

struct Outcome {
  Mode mode;
  // Shared with the answer callback, so an answer that comes after send has returned still writes
  // to a live Slot.
  std::shared_ptr<Slot> slot;
  // Reads without taking the Slot's mutex, as text() does, so use both only when no other thread
  // can still be answering.
  bool answered() const { return slot->calls > 0; }
  const std::string& text() const { return slot->text; }
};

// What the fake handlers saw.
struct Seen {
  std::mutex mu;
  // Counts get_article and list_authors only; delete_media and broken_tool record nothing here.
  int toolRuns = 0;
  int64_t lastId = -1;
  std::string argumentsKind;  // "absent", or the JSON kind of ctx.arguments
  std::string protocolVersion;
  int reads = 0;
  int prompts = 0;
};

// The fake resource's behaviour for the next reads.
struct ReadScript {
  std::mutex mu;
  // When set, it wins over text, and the read fails with this error until it is cleared.
  std::optional<Error> error;
  std::optional<std::string> text = std::string("docs <&> text");
  // Returned as it stands, whatever URI was asked for.
  std::string uri = "dorivane://docs/llms-full.txt";
  std::string mimeType = "text/plain";
};

inline std::shared_ptr<const ToolAnnotations> annotations(std::optional<bool> destructive, bool idempotent,
                                                          bool readOnly) {
  auto a = std::make_shared<ToolAnnotations>();
  a->destructiveHint = destructive;
  a->idempotentHint = idempotent;
  a->readOnlyHint = readOnly;
  return a;
}

// Takes a pointer so that missing arguments ("absent") stay distinct from an explicit JSON null
// ("null"). Strings, numbers and booleans all become "other".
inline std::string kindOf(const boost::json::value* v) {
  if (!v) return "absent";
  switch (v->kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    default:
      return "other";
  }
}

// Registers the synthetic catalogue into s.
inline void addCatalogue(Server& s, std::shared_ptr<Seen> seen, std::shared_ptr<ReadScript> script) {
  s.addTool("get_article", "Get one article.", annotations(std::nullopt, false, true), idRecord,
            [seen](const CallContext& ctx, const IdInput& in, ToolReply reply) {
              {
                // The inner block releases the lock before reply runs, so code reached from the
                // answer can lock seen->mu itself.
                std::lock_guard lock(seen->mu);
                ++seen->toolRuns;
                seen->lastId = in.ID;
                seen->argumentsKind = kindOf(ctx.arguments);
                seen->protocolVersion = ctx.protocolVersion;
              }
              reply(ToolResult{"article " + std::to_string(in.ID), false});
            });
  s.addTool("list_authors", "List authors <all> & more.", annotations(false, true, false), emptyRecord,
            [seen](const CallContext& ctx, const EmptyInput&, ToolReply reply) {
              {
                std::lock_guard lock(seen->mu);
                ++seen->toolRuns;
                seen->argumentsKind = kindOf(ctx.arguments);
              }
              reply(ToolResult{"<authors> & \"friends\"", false});
            });
  s.addTool("delete_media", "Delete media.", nullptr, idRecord,
            [](const CallContext&, const IdInput& in, ToolReply reply) {
              // A failure reported as a normal ToolResult with the flag set, unlike broken_tool,
              // which returns an Error in place of a result. Id 7 gives "HTTP 404: media 7 not
              // found".
              reply(ToolResult{"HTTP 404: media " + std::to_string(in.ID) + " not found", true});
            });
  s.addTool("broken_tool", "Always fails locally.", annotations(true, false, false), tagsRecord,
            [](const CallContext&, const TagsInput&, ToolReply reply) {
              reply(std::unexpected(Error("transport failed: <timeout> & more")));
            });
  Resource r;
  r.uri = "dorivane://docs/llms-full.txt";
  r.name = "llms-full.txt";
  r.description = "The full Dorivane documentation served by the instance.";
  r.mimeType = "text/plain";
  r.read = [seen, script](const RequestContext&, const std::string&, ReadReply reply) {
    {
      std::lock_guard lock(seen->mu);
      ++seen->reads;
    }
    // Unlike the lock on seen, this one stays held while reply runs, so nothing reached from the
    // answer may lock script->mu.
    std::lock_guard lock(script->mu);
    if (script->error) return reply(std::unexpected(*script->error));
    reply(ReadResult{{ResourceContents{script->uri, script->mimeType, script->text}}});
  };
  s.addResource(std::move(r));

  Prompt write;
  write.name = "write_and_publish_article";
  write.description = "Draft an article.";
  write.arguments = {{"topic", "what the article is about", true}};
  write.get = [seen](const RequestContext&, const PromptRequest& req) -> Result<PromptResult> {
    {
      std::lock_guard lock(seen->mu);
      ++seen->prompts;
    }
    auto it = req.arguments.find("topic");
    // A missing topic becomes an empty string and not an error, although the argument is declared
    // required.
    std::string topic = it == req.arguments.end() ? "" : it->second;
    return PromptResult{"Draft <it>", {{"user", "Write about " + topic + " & <publish>"}}};
  };
  s.addPrompt(std::move(write));
  Prompt migrate;
  migrate.name = "migrate_to_localization";
  migrate.description = "Translate the stories.";
  migrate.arguments = {{"site", "site key", true}, {"target_lang", "language tag", false}};
  migrate.get = [](const RequestContext&, const PromptRequest& req) -> Result<PromptResult> {
    auto it = req.arguments.find("site");
    // An empty site is refused just like a missing one. With site "a" and no target_lang the text
    // becomes "site=a lang=-".
    if (it == req.arguments.end() || it->second.empty()) return fail("the site argument is required");
    auto lang = req.arguments.find("target_lang");
    return PromptResult{
        "Translate", {{"user", "site=" + it->second + " lang=" + (lang == req.arguments.end() ? "-" : lang->second)}}};
  };
  s.addPrompt(std::move(migrate));
}

inline constexpr const char* kInstructions = "Use <tools> & read the docs.";

// A server, its methods and one session's state.
class Harness {
 public:
  explicit Harness(bool withCatalogue = true)
      : server_(Implementation{"dorivane", "v3.10.4-beta"}, kInstructions),
        seen(std::make_shared<Seen>()),
        script(std::make_shared<ReadScript>()) {
    if (withCatalogue) addCatalogue(server_, seen, script);
  }

  // Adds tools before the methods are built (the catalogue is rendered once).
  Server& server() { return server_; }

  Methods& methods() {
    // Built on first use, which leaves a test time to register its own tools after constructing
    // the Harness.
    if (!methods_) methods_ = std::make_unique<Methods>(server_);
    return *methods_;
  }

  // Sends one message text; stop is the request's cancellation.
  Outcome send(std::string_view text, std::stop_token stop = {}) {
    // Parsing throws on malformed JSON, and the lines below throw when the message is no object or
    // has no string method, so this path suits only well-formed messages.
    auto v = boost::json::parse(text);
    auto& o = v.as_object();
    Message m;
    // A null id is treated as no id, which makes the message a notification.
    if (auto* id = o.if_contains("id"); id && !id->is_null()) {
      m.hasId = true;
      makeId(*id, nullptr, m.id);
    }
    m.method = std::string(o.at("method").as_string());
    if (auto* p = o.if_contains("params")) {
      // Set for null params too, because the methods answer absent and null params differently.
      m.hasParams = true;
      m.params = *p;
    }
    RequestContext ctx;
    ctx.stop = stop;
    auto slot = std::make_shared<Slot>();
    Notify notify = [this](std::string note) {
      std::lock_guard lock(notesMu_);
      notes_.push_back(std::move(note));
    };
    Mode mode = methods().accept(state, std::move(m), std::move(ctx), std::move(notify),
                                 [slot](Result<std::string> r) { slot->fill(std::move(r)); });
    return Outcome{mode, slot};
  }

  // Sends a request and returns its immediate answer ("<none>" when none came).
  std::string call(std::string_view text) {
    auto o = send(text);
    if (!o.answered()) return "<none>";
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_EQ(o.slot->calls, 1) << text;
    return o.text();
  }

  void initialize(std::string_view version = "2025-06-18") {
    std::string text = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")";
    text += version;
    text += R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    auto o = send(text);
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(o.answered());
    ASSERT_FALSE(o.slot->isError) << o.text();
  }

  std::vector<std::string> notes() {
    std::lock_guard lock(notesMu_);
    return notes_;
  }

  SessionState state;

 private:
  Server server_;

 public:
  std::shared_ptr<Seen> seen;
  std::shared_ptr<ReadScript> script;

 private:
  // Declared after server_, so it is destroyed before the server it was built from.
  std::unique_ptr<Methods> methods_;
  std::mutex notesMu_;
  std::vector<std::string> notes_;
};

// A request text: {"jsonrpc":"2.0","id":<id>,"method":<method>[,"params":<params>]}.
inline std::string req(std::string_view method, std::string_view params = {}, std::string_view id = "1") {
  // All three arguments are inserted unescaped, so the caller supplies valid JSON pieces. For
  // example, req("ping", "null", "2") sends id 2 with null params, while empty params leave the
  // key out.
  std::string t = R"({"jsonrpc":"2.0","id":)";
  t += id;
  t += R"(,"method":")";
  t += method;
  t += '"';
  if (!params.empty()) {
    t += R"(,"params":)";
    t += params;
  }
  t += '}';
  return t;
}

inline std::string note(std::string_view method, std::string_view params = {}) {
  // No id key is written, and that alone makes send treat the message as a notification.
  std::string t = R"({"jsonrpc":"2.0","method":")";
  t += method;
  t += '"';
  if (!params.empty()) {
    t += R"(,"params":)";
    t += params;
  }
  t += '}';
  return t;
}

}  // namespace dorivane::mcp::testing
