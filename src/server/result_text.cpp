// ResultText: the three stages of an answer's text joined. The redactor sits
// between the trimming and the escaping, so it sees the text exactly as the
// assistant will read it ("HTTP n: " included) and the escaper never splits an
// occurrence of the key.
//
// The stages run inside libcurl's body callback, which nothing may unwind
// through: an allocation that fails there gives up the text, and the call
// is answered with the failure.
#include "server/result_text.h"

#include <new>

namespace dorivane::server {

void ResultText::outOfMemory() {
  failed_ = true;
  redactor_.clear();
  text_ = mcp::EscapedText();
}

void ResultText::startText(std::size_t sizeHint) {
  redactor_.clear();
  text_.clear();
  failed_ = false;
  try {
    text_.reserve(sizeHint);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
}

void ResultText::text(std::string_view piece) {
  if (failed_) return;
  try {
    redactor_.write(piece, [this](std::string_view part) { text_.append(part); });
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
}

void ResultText::endText() {
  if (failed_) return;
  // A body stopped at the size limit may end in the first bytes of a
  // spelling of the key: those go as the key.
  const bool cut = bodyBytes() >= client::kMaxBody && status() != 204;
  try {
    redactor_.end([this](std::string_view part) { text_.append(part); }, cut);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
}

void ResultText::complete(Result<client::Response> outcome) {
  if (replied_ || !reply_) return;
  replied_ = true;
  if (!outcome) {
    Error e = std::move(outcome.error());
    e.message = redact(std::move(e.message), redactor_.secret());
    return reply_(std::unexpected(std::move(e)));
  }
  if (failed_) return reply_(fail("out of memory for the answer's text"));
  reply_(mcp::ToolResult{{}, client::Failed(*outcome), take(), outcome->Status});
}

}  // namespace dorivane::server
