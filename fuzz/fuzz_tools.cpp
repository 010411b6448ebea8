// libFuzzer target over the tool-argument path: the first byte picks a tool
// of the real catalogue (in name order) (destructive tools included), the rest is read as the
// call's arguments, which go through the record's schema check and then,
// when the check passes, through the decoding into the tool's input record,
// as tools/call does before it runs a handler. No handler runs and nothing is
// sent.
//
// What it looks for: crashes, sanitizer reports, exceptions, a check that
// gives different answers for the same arguments, and arguments that pass the
// check but fail decoding for anything but a number out of range (a type the
// check let through that the record cannot hold).
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "json/parse.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "server/records.h"
#include "server/server.h"

namespace {

using namespace dorivane;
namespace srv = dorivane::server;

// One input record, reachable through its schema.
struct Decoder {
  const mcp::RecordSchema* schema;
  Result<void> (*decode)(const mcp::Object&);
};

template <const auto& R>
Decoder decoder() {
  return {&R.schema(), [](const mcp::Object& args) -> Result<void> {
            auto rec = R.decode(args);
            if (!rec) return std::unexpected(rec.error());
            return {};
          }};
}

const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> all = {
      decoder<srv::emptyRecord>(),
      decoder<srv::articleIDRecord>(),
      decoder<srv::listArticlesRecord>(),
      decoder<srv::getArticleRecord>(),
      decoder<srv::createArticleRecord>(),
      decoder<srv::updateArticleRecord>(),
      decoder<srv::updateArticleBodyRecord>(),
      decoder<srv::scheduleArticleRecord>(),
      decoder<srv::scheduleStoryRecord>(),
      decoder<srv::siteKeyRecord>(),
      decoder<srv::storyIDRecord>(),
      decoder<srv::sitemapRecord>(),
      decoder<srv::createTranslationRecord>(),
      decoder<srv::moveStoryRecord>(),
      decoder<srv::lookupPublicArticleRecord>(),
      decoder<srv::resolvePublicStoryRecord>(),
      decoder<srv::listMediaRecord>(),
      decoder<srv::uploadMediaRecord>(),
      decoder<srv::mediaIDRecord>(),
      decoder<srv::contentTypeKeyRecord>(),
      decoder<srv::createContentTypeRecord>(),
      decoder<srv::updateContentTypeRecord>(),
      decoder<srv::listEntriesRecord>(),
      decoder<srv::entryIDRecord>(),
      decoder<srv::createEntryRecord>(),
      decoder<srv::updateEntryRecord>(),
  };
  return all;
}

struct Tool {
  std::string name;
  const mcp::RecordSchema* schema;
  const Decoder* decoder;
};

// Every tool of the catalogue with the decoder of its record. A tool whose
// record is missing from the list above stops the run: the target must cover
// every record.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = [] {
    auto server = srv::New(client::NewClient("http://fuzz.invalid", "fuzz-key"), "v0-fuzz", true);
    std::vector<Tool> out;
    for (const auto& t : server->tools()) {
      const Decoder* d = nullptr;
      for (const auto& c : decoders())
        if (c.schema == t.input) d = &c;
      if (d == nullptr) std::abort();  // a record the target does not know
      out.push_back({t.name, t.input, d});
    }
    // In name order, as tools/list gives them, so a seed's first byte keeps
    // naming its tool when rows are added.
    std::sort(out.begin(), out.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& all = tools();
  const Tool& tool = all[data[0] % all.size()];
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!parsed || !parsed->is_object()) return 0;
  const mcp::Object& args = parsed->as_object();

  auto checked = mcp::checkArguments(*tool.schema, args);
  auto again = mcp::checkArguments(*tool.schema, args);
  if (checked.has_value() != again.has_value()) std::abort();
  if (!checked) {
    if (checked.error().message != again.error().message) std::abort();
    if (!checked.error().message.starts_with("validating \"arguments\": ")) std::abort();
    return 0;
  }
  auto decoded = tool.decoder->decode(args);
  if (!decoded) {
    // Only a number out of range may fail after the check (an integer beyond
    // int64, any number beyond the double range), with the decoder's range
    // message naming the number, never as null.
    const std::string& m = decoded.error().message;
    if (!m.starts_with("json: cannot unmarshal number ") || m.starts_with("json: cannot unmarshal number null"))
      std::abort();
    if (!m.ends_with(" of type int64") && !m.ends_with(" of type float64")) std::abort();
  }
  return 0;
}
