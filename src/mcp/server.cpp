// Registration into the server's tables.
#include "mcp/server.h"

namespace dorivane::mcp {

// The map holds each tool's position in the vector; nothing here removes or reorders items, so
// stored positions stay valid.
void Server::registerTool(Tool t) {
  // A later registration under the same name replaces the earlier one.
  if (auto it = toolIndex_.find(t.name); it != toolIndex_.end()) {
    // Reuses the old position: registering a, b, a leaves the order a, b and the index unchanged.
    tools_[it->second] = std::move(t);
    return;
  }
  toolIndex_.emplace(t.name, tools_.size());
  tools_.push_back(std::move(t));
}

void Server::addResource(Resource r) {
  if (auto it = resourceIndex_.find(r.uri); it != resourceIndex_.end()) {
    resources_[it->second] = std::move(r);
    return;
  }
  // Runs before the move, which may empty r.uri; the size before the append is the new position, 0
  // for the first.
  resourceIndex_.emplace(r.uri, resources_.size());
  resources_.push_back(std::move(r));
}

void Server::addPrompt(Prompt p) {
  if (auto it = promptIndex_.find(p.name); it != promptIndex_.end()) {
    prompts_[it->second] = std::move(p);
    return;
  }
  promptIndex_.emplace(p.name, prompts_.size());
  prompts_.push_back(std::move(p));
}

// The pointer refers into the vector, so a later registration that reallocates it leaves the
// pointer dangling.
const Tool* Server::findTool(std::string_view name) const {
  auto it = toolIndex_.find(name);
  return it == toolIndex_.end() ? nullptr : &tools_[it->second];
}

const Resource* Server::findResource(std::string_view uri) const {
  auto it = resourceIndex_.find(uri);
  return it == resourceIndex_.end() ? nullptr : &resources_[it->second];
}

const Prompt* Server::findPrompt(std::string_view name) const {
  // The map's std::less<> compares the view directly, without building a std::string.
  auto it = promptIndex_.find(name);
  return it == promptIndex_.end() ? nullptr : &prompts_[it->second];
}

}  // namespace dorivane::mcp
