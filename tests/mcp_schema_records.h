// Input records shared by the schema suites: the two fixed records of the
// catalogue and one record with a field of every value kind, whose required
// marks each suite picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/schema.h"

namespace schema_test {

namespace mcp = dorivane::mcp;

struct emptyInput {};
inline const auto emptyRecord = mcp::record<emptyInput>("emptyInput");

struct articleIDInput {
  int64_t ID = 0;
};
inline const auto articleIDRecord = mcp::record<articleIDInput>(
    "articleIDInput", mcp::field("ID", "id", &articleIDInput::ID, mcp::Required, "article id"));

// One field of every kind, in this order: count, name, flag, note, limit,
// draft, ids, tags, blocks, meta.
struct kindsInput {
  int64_t Count = 0;
  std::string Name;
  bool Flag = false;
  std::optional<std::string> Note;
  std::optional<int64_t> Limit;
  std::optional<bool> Draft;
  std::optional<std::vector<int64_t>> IDs;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<mcp::Object>> Blocks;
  std::optional<mcp::Object> Meta;
};

// The kinds record with "count", "tags" and "meta" required or not.
inline mcp::Record<kindsInput> makeKindsRecord(bool count, bool tags, bool meta) {
  return mcp::record<kindsInput>("kindsInput", mcp::field("Count", "count", &kindsInput::Count, count, "a count"),
                                 mcp::field("Name", "name", &kindsInput::Name, mcp::Optional, "a name"),
                                 mcp::field("Flag", "flag", &kindsInput::Flag, mcp::Optional, "a flag"),
                                 mcp::field("Note", "note", &kindsInput::Note, mcp::Optional, "a note"),
                                 mcp::field("Limit", "limit", &kindsInput::Limit, mcp::Optional, "a limit"),
                                 mcp::field("Draft", "draft", &kindsInput::Draft, mcp::Optional, "a draft mark"),
                                 mcp::field("IDs", "ids", &kindsInput::IDs, mcp::Optional, "some ids"),
                                 mcp::field("Tags", "tags", &kindsInput::Tags, tags, "some tags"),
                                 mcp::field("Blocks", "blocks", &kindsInput::Blocks, mcp::Optional, "some blocks"),
                                 mcp::field("Meta", "meta", &kindsInput::Meta, meta, "free metadata"));
}

}  // namespace schema_test
