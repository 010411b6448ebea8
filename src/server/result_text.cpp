// ResultText: the three stages of an answer's text joined. The redactor sits
// between the trimming and the escaping, so it sees the text exactly as the
// assistant will read it ("HTTP n: " included) and the escaper never splits an
// occurrence of the key.
#include "server/result_text.h"

namespace dorivane::server {

void ResultText::startText(std::size_t sizeHint) {
  redactor_.clear();
  text_.clear();
  text_.reserve(sizeHint);
}

void ResultText::text(std::string_view piece) {
  redactor_.write(piece, [this](std::string_view part) { text_.append(part); });
}

void ResultText::endText() {
  redactor_.end([this](std::string_view part) { text_.append(part); });
}

void ResultText::complete(Result<client::Response> outcome) {
  if (replied_ || !reply_) return;
  replied_ = true;
  if (!outcome) {
    Error e = std::move(outcome.error());
    e.message = redact(std::move(e.message), redactor_.secret());
    return reply_(std::unexpected(std::move(e)));
  }
  reply_(mcp::ToolResult{{}, client::Failed(*outcome), take()});
}

}  // namespace dorivane::server
