// libFuzzer target over the session's input path: the bytes are framed by
// FrameReader, each value is decoded as a JSON-RPC message, and every message
// goes through the method layer (handshake, lists, tools/call with argument
// checks and decoding, resources, prompts, the dated protocol), against a
// small synthetic server whose handlers answer at once without any HTTP.
//
// What it looks for: crashes, sanitizer reports, hangs, a request answered
// twice, and answers that are not valid JSON. The raw bytes also go through
// the string escaper, whose output must read back as those bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "json/writer.h"
#include "mcp/dispatch.h"
#include "mcp/reader.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "text/utf8.h"

namespace {

using namespace dorivane;
using namespace dorivane::mcp;

struct AllKinds {
  int64_t ID = 0;
  std::string Text;
  bool Flag = false;
  std::optional<std::string> MaybeText;
  std::optional<int64_t> MaybeInt;
  std::optional<bool> MaybeFlag;
  std::optional<std::vector<int64_t>> Ints;
  std::optional<std::vector<std::string>> Texts;
  std::optional<std::vector<Object>> Objects;
  std::optional<Object> Data;
};
struct NoFields {};

const auto allKinds = record<AllKinds>(
    "allKindsInput", field("ID", "id", &AllKinds::ID, Required, "id"),
    field("Text", "text", &AllKinds::Text, Optional, "text"), field("Flag", "flag", &AllKinds::Flag, Optional, "flag"),
    field("MaybeText", "maybe_text", &AllKinds::MaybeText, Optional, "text or null"),
    field("MaybeInt", "maybe_int", &AllKinds::MaybeInt, Optional, "integer or null"),
    field("MaybeFlag", "maybe_flag", &AllKinds::MaybeFlag, Optional, "boolean or null"),
    field("Ints", "ints", &AllKinds::Ints, Optional, "integers"),
    field("Texts", "texts", &AllKinds::Texts, Optional, "texts"),
    field("Objects", "objects", &AllKinds::Objects, Optional, "objects"),
    field("Data", "data", &AllKinds::Data, Optional, "object"));
const auto noFields = record<NoFields>("emptyInput");

const Server& server() {
  static const Server* s = [] {
    auto* srv = new Server({"dorivane", "v0-fuzz"}, "fuzzing");
    auto ro = std::make_shared<ToolAnnotations>();
    ro->readOnlyHint = true;
    srv->addTool("all_kinds", "every kind <&>", ro, allKinds,
                 [](const CallContext&, const AllKinds& in, ToolReply reply) {
                   reply(ToolResult{in.Text + (in.MaybeText ? *in.MaybeText : ""), in.Flag});
                 });
    srv->addTool("fails", "handler error", nullptr, noFields,
                 [](const CallContext&, const NoFields&, ToolReply reply) { reply(std::unexpected(Error("boom"))); });
    srv->addResource({"dorivane://docs/llms-full.txt", "llms-full.txt", "docs", "text/plain",
                      [](const RequestContext&, const std::string& uri, ReadReply reply) {
                        reply(ReadResult{{ResourceContents{uri, "text/plain", std::string("docs\xff")}}});
                      }});
    srv->addPrompt({"p",
                    "a prompt",
                    {{"site", "site key", true}},
                    [](const RequestContext&, const PromptRequest& r) -> Result<PromptResult> {
                      auto it = r.arguments.find("site");
                      if (it == r.arguments.end() || it->second.empty()) return fail("the site argument is required");
                      return PromptResult{"d", {{"user", it->second}}};
                    }});
    return srv;
  }();
  return *s;
}

void checkJSON(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  if (ec) std::abort();  // an answer that is not JSON
}

// Whatever the bytes, the escaper makes one JSON string of them, with no raw
// control character, no raw U+2028 or U+2029 and, HTML-safe, no raw "<", ">"
// or "&", that reads back as the bytes with every byte outside UTF-8 replaced
// by U+FFFD.
void checkEscaping(std::string_view bytes) {
  const std::string want = text::toValidUTF8(bytes);
  for (const json::Escape mode : {json::Escape::Plain, json::Escape::HtmlSafe}) {
    std::string s;
    json::appendString(s, bytes, mode);
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || (mode == json::Escape::HtmlSafe && (c == '<' || c == '>' || c == '&'))) std::abort();
    }
    if (s.find("\xE2\x80\xA8") != std::string::npos || s.find("\xE2\x80\xA9") != std::string::npos) std::abort();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(s, ec);
    if (ec || !v.is_string() || std::string_view(v.get_string()) != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkEscaping(std::string_view(reinterpret_cast<const char*>(data), size));
  int fd = memfd_create("fuzz", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);

  Methods methods(server());
  SessionState state;
  std::vector<std::stop_source> open;
  FrameReader reader(fd);
  for (int n = 0; n < 10000; ++n) {
    auto frame = reader.next();
    if (frame && frame->event == FrameReader::Event::NeedInput) {  // a file is always readable
      reader.readable();
      continue;
    }
    if (!frame || frame->event != FrameReader::Event::Value) break;
    // A batch is taken apart into its members, as the session does.
    std::vector<boost::json::value> values;
    if (frame->value.is_array()) {
      for (auto& v : frame->value.as_array()) values.push_back(std::move(v));
    } else {
      values.push_back(std::move(frame->value));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto decoded = decodeMessage(std::move(values[i]), &frame->ids, i);
      if (!decoded || decoded->isResponse) continue;
      std::stop_source stop;
      RequestContext ctx;
      ctx.stop = stop.get_token();
      auto answered = std::make_shared<int>(0);
      const bool request = decoded->message.hasId;
      methods.accept(
          state, std::move(decoded->message), ctx, [](std::string note) { checkJSON(note); },
          [answered, request](Result<std::string> r) {
            if (!request || ++*answered > 1) std::abort();  // a notification answered, or a request twice
            if (r) checkJSON(*r);
          });
      open.push_back(std::move(stop));
    }
  }
  // Requests held open (subscriptions/listen) end when their scope is cancelled.
  for (auto& s : open) s.request_stop();
  close(fd);
  return 0;
}
