// resources/read and prompts/get: results, lookups, the fill of empty
// content members, handler errors as code 0, and params that do not decode.
#include "mcp_methods_harness.h"

namespace dorivane::mcp::testing {
namespace {

// A bare member without braces, so the cases wrap it as "{" + kUri + "}". The cases that expect
// the read handler to run all use it.
constexpr const char* kUri = R"("uri":"dorivane://docs/llms-full.txt")";

TEST(MethodsRead, Outcomes) {
  struct Case {
    const char* name;
    // Changes what the read handler will give back. An empty script leaves the harness's default
    // result in place.
    std::function<void(ReadScript&)> script;
    std::string params;
    std::string want;
    // Expected number of handler calls: 1 once the uri has matched, whatever the handler then
    // returns, and 0 when the lookup or the decoding of the params fails first.
    int reads;
  } cases[] = {
      {"text as received, HTML-safe like every content item", [](ReadScript&) {}, std::string("{") + kUri + "}",
       R"({"contents":[{"uri":"dorivane://docs/llms-full.txt","mimeType":"text/plain","text":"docs \u003c\u0026\u003e text"}],"ttlMs":0,"cacheScope":"public"})",
       1},
      {"no text member for an empty body", [](ReadScript& s) { s.text.reset(); }, std::string("{") + kUri + "}",
       R"({"contents":[{"uri":"dorivane://docs/llms-full.txt","mimeType":"text/plain"}],"ttlMs":0,"cacheScope":"public"})",
       1},
      {"empty text left out too", [](ReadScript& s) { s.text = ""; }, std::string("{") + kUri + "}",
       R"({"contents":[{"uri":"dorivane://docs/llms-full.txt","mimeType":"text/plain"}],"ttlMs":0,"cacheScope":"public"})",
       1},
      {"empty uri and mime type filled",
       [](ReadScript& s) {
         // With both members blank the wanted answer is the same as in the first case, so a
         // handler may leave them empty and the client still gets the uri and the mime type.
         s.uri.clear();
         s.mimeType.clear();
       },
       std::string("{") + kUri + "}",
       R"({"contents":[{"uri":"dorivane://docs/llms-full.txt","mimeType":"text/plain","text":"docs \u003c\u0026\u003e text"}],"ttlMs":0,"cacheScope":"public"})",
       1},
      {"handler error is code 0 with its text",
       [](ReadScript& s) { s.error = Error("the instance did not serve its documentation: HTTP 404: not found"); },
       std::string("{") + kUri + "}",
       R"(error {"code":0,"message":"the instance did not serve its documentation: HTTP 404: not found"})", 1},
      {"a handler's -32601 gets the one message for it",
       [](ReadScript& s) { s.error = Error(codes::kMethodNotFound, "no such thing"); }, std::string("{") + kUri + "}",
       R"(error {"code":-32601,"message":"method not found: \"resources/read\""})", 1},
      {"a handler's coded error keeps code and message",
       [](ReadScript& s) { s.error = Error(codes::kInvalidParams, "bad <uri>", R"({"x":1})"); },
       std::string("{") + kUri + "}", R"(error {"code":-32602,"message":"bad <uri>","data":{"x":1}})", 1},
      {"trailing slash not found", [](ReadScript&) {}, R"({"uri":"dorivane://docs/llms-full.txt/"})",
       R"(error {"code":-32602,"message":"Resource not found","data":{"uri":"dorivane://docs/llms-full.txt/"}})", 0},
      {"case differs not found", [](ReadScript&) {}, R"({"uri":"DORIVANE://docs/llms-full.txt"})",
       R"(error {"code":-32602,"message":"Resource not found","data":{"uri":"DORIVANE://docs/llms-full.txt"}})", 0},
      {"no uri is the empty uri", [](ReadScript&) {}, "{}",
       R"(error {"code":-32602,"message":"Resource not found","data":{"uri":""}})", 0},
      {"uri with <&> in data, plain", [](ReadScript&) {}, R"({"uri":"a<b>&\"c"})",
       R"(error {"code":-32602,"message":"Resource not found","data":{"uri":"a<b>&\"c"}})", 0},
      {"uri of the wrong type", [](ReadScript&) {}, R"({"uri":1})",
       R"(error {"code":-32602,"message":"handling 'resources/read': invalid params: unmarshaling {\"uri\":1} into ReadResourceParams: field \"uri\": cannot unmarshal number into a string"})",
       0},
      {"no params", [](ReadScript&) {}, "",
       R"(error {"code":-32600,"message":"invalid request: missing required \"params\""})", 0},
  };
  // Each case gets its own harness, so the read count starts from zero and a changed script cannot
  // reach the next case.
  for (const auto& c : cases) {
    Harness h;
    // The script has to be changed before the request below, since the handler's answer depends on
    // it.
    c.script(*h.script);
    h.initialize();
    // Handler errors take three paths through this comparison. One built from a text alone is
    // answered with code 0, and one with a code keeps code, message and data. With -32601 the
    // handler's own text "no such thing" is dropped for the standard message that names the
    // method.
    EXPECT_EQ(h.call(req("resources/read", c.params)), c.want) << c.name;
    // What the handlers record is shared state with its own mutex, so it is read under the lock.
    std::lock_guard lock(h.seen->mu);
    EXPECT_EQ(h.seen->reads, c.reads) << c.name;
  }
}

TEST(MethodsPrompts, Outcomes) {
  struct Case {
    // A topic that is absent and one that is null both reach the prompt as an empty string, which
    // leaves two spaces in "Write about  &". An argument the prompt does not know, such as
    // "other", is ignored.
    std::string params;
    // The server does not enforce the "required" flag that prompts/list shows:
    // write_and_publish_article answers without its topic. An empty site is refused with code 0,
    // the code of a handler's error, not with -32602. In decode errors the quoted params come out
    // with "arguments" before "name", although the request had them the other way round. The
    // description keeps "<it>" plain while the message text is escaped.
    std::string want;
  } cases[] = {
      {R"({"name":"write_and_publish_article","arguments":{"topic":"solar roofs"}})",
       R"({"description":"Draft <it>","messages":[{"content":{"type":"text","text":"Write about solar roofs \u0026 \u003cpublish\u003e"},"role":"user"}]})"},
      {R"({"name":"write_and_publish_article"})",
       R"({"description":"Draft <it>","messages":[{"content":{"type":"text","text":"Write about  \u0026 \u003cpublish\u003e"},"role":"user"}]})"},
      {R"({"name":"write_and_publish_article","arguments":{"topic":null,"other":"x"}})",
       R"({"description":"Draft <it>","messages":[{"content":{"type":"text","text":"Write about  \u0026 \u003cpublish\u003e"},"role":"user"}]})"},
      {R"({"name":"migrate_to_localization","arguments":{"site":"blog","target_lang":"pt-BR"}})",
       R"({"description":"Translate","messages":[{"content":{"type":"text","text":"site=blog lang=pt-BR"},"role":"user"}]})"},
      {R"({"name":"migrate_to_localization","arguments":{"site":""}})",
       R"(error {"code":0,"message":"the site argument is required"})"},
      {R"({"name":"Write_and_publish_article"})",
       R"(error {"code":-32602,"message":"unknown prompt \"Write_and_publish_article\""})"},
      {R"({})", R"(error {"code":-32602,"message":"unknown prompt \"\""})"},
      {R"({"name":"write_and_publish_article","arguments":{"topic":7}})",
       R"(error {"code":-32602,"message":"handling 'prompts/get': invalid params: unmarshaling {\"arguments\":{\"topic\":7},\"name\":\"write_and_publish_article\"} into GetPromptParams: field \"arguments.topic\": cannot unmarshal number into a string"})"},
      {R"({"name":"write_and_publish_article","arguments":{"topic":["a"]}})",
       R"(error {"code":-32602,"message":"handling 'prompts/get': invalid params: unmarshaling {\"arguments\":{\"topic\":[\"a\"]},\"name\":\"write_and_publish_article\"} into GetPromptParams: field \"arguments.topic\": cannot unmarshal array into a string"})"},
      {R"({"name":"write_and_publish_article","arguments":[]})",
       R"(error {"code":-32602,"message":"handling 'prompts/get': invalid params: unmarshaling {\"arguments\":[],\"name\":\"write_and_publish_article\"} into GetPromptParams: field \"arguments\": cannot unmarshal array into an object"})"},
  };
  // A fresh harness for each case keeps the cases independent of their order. The params are
  // printed on failure because the cases have no names.
  for (const auto& c : cases) {
    Harness h;
    h.initialize();
    EXPECT_EQ(h.call(req("prompts/get", c.params)), c.want) << c.params;
  }
}

TEST(MethodsPrompts, UndecodableArgumentsDoNotRunTheHandler) {
  // One harness serves both requests, so a single count at the end covers them together.
  Harness h;
  h.initialize();
  // The answers are ignored here, since the table above already pins the texts for wrongly typed
  // topics and unknown prompts. This request fails in decoding because true is not a string, the
  // next one in the lookup.
  h.call(req("prompts/get", R"({"name":"write_and_publish_article","arguments":{"topic":true}})"));
  h.call(req("prompts/get", R"({"name":"nope"})"));
  std::lock_guard lock(h.seen->mu);
  // Zero proves that both refusals happen before a handler is called, which the answer text alone
  // would not show.
  EXPECT_EQ(h.seen->prompts, 0);
}

}  // namespace
}  // namespace dorivane::mcp::testing
