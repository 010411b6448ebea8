// The sink that turns an answer into the text of a tool result as its body
// arrives: Describe's text of the answer (trimmed, "HTTP n: " in front
// outside 2xx), with the key redacted, escaped into the result's JSON piece
// by piece. Called on the client's loop thread; taken by the completion.
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "mcp/escaped_text.h"
#include "mcp/server.h"
#include "server/redact.h"

namespace dorivane::server {

class ResultText final : public client::DescribedBody {
 public:
  // secret: the key's spellings, whose every occurrence in the text is
  // redacted (the server's, built once); reply: where the tool result goes
  // once the exchange is over (complete()).
  explicit ResultText(std::shared_ptr<const Secret> secret, mcp::ToolReply reply = {})
      : redactor_(std::move(secret)), reply_(std::move(reply)) {}
  // The same for a key whose spellings are built for this text alone.
  explicit ResultText(std::string_view key, mcp::ToolReply reply = {}) : redactor_(key), reply_(std::move(reply)) {}

  // Replies with the outcome of the exchange: the text as a tool result (the
  // error flag from Failed), or a transport failure with the key redacted,
  // or "out of memory" when the text could not be held. Once. The reply, and
  // what it holds of the call, is freed with this sink, by whoever lets go of
  // it last (the client frees a finished exchange on the thread that asked
  // for it).
  void complete(Result<client::Response> outcome);

  // The escaped text; once, after the end.
  mcp::EscapedText take() { return std::move(text_); }

  // What the memory budget for answers is charged for while the body
  // arrives. Describe's text is the body or a little more ("HTTP 404: ",
  // within the 32 bytes allowed for). Redaction does not make it longer in
  // the escaped text: "[redacted]" (ten bytes, none escaped) takes the place
  // of a spelling of at least kMinSecretBytes, which the bound counts at six
  // escaped bytes each; the "[redacted]" of a spelling cut off at the end of
  // a capped body takes the place of at least one byte, within the slack of
  // the 32.
  std::size_t held() const override { return text_.size(); }
  std::size_t textBound(std::size_t bodyBytes) const override { return mcp::EscapedText::sizeFor(bodyBytes + 32); }

 private:
  void startText(std::size_t sizeHint) override;
  void text(std::string_view piece) override;
  void endText() override;
  void outOfMemory();  // the text is given up: complete() says so

  Redactor redactor_;
  mcp::EscapedText text_;
  mcp::ToolReply reply_;  // kept here, so that the exchange's completion holds only this sink
  bool replied_ = false;
  bool failed_ = false;  // an allocation for the text failed
};

}  // namespace dorivane::server
