// The sink that turns an answer into the text of a tool result as its body
// arrives: Describe's text of the answer (trimmed, "HTTP n: " in front
// outside 2xx), with the key redacted, escaped into the result's JSON piece
// by piece. Called on the client's loop thread; taken by the completion.
#pragma once

#include <string>

#include "client/client.h"
#include "mcp/escaped_text.h"
#include "mcp/server.h"
#include "server/redact.h"

namespace dorivane::server {

class ResultText final : public client::DescribedBody {
 public:
  // secret: the key whose every occurrence in the text is redacted; reply:
  // where the tool result goes once the exchange is over (complete()).
  explicit ResultText(std::string secret, mcp::ToolReply reply = {})
      : keySize_(secret.size()), redactor_(std::move(secret)), reply_(std::move(reply)) {}

  // Replies with the outcome of the exchange: the text as a tool result (the
  // error flag from Failed), or a transport failure with the key redacted.
  // Once. The reply, and what it holds of the call, is freed with this sink,
  // by whoever lets go of it last (the client frees a finished exchange on
  // the thread that asked for it).
  void complete(Result<client::Response> outcome);

  // The escaped text; once, after the end.
  mcp::EscapedText take() { return std::move(text_); }

  // What the memory budget for answers is charged for while the body
  // arrives. Describe's text is the body or a little more ("HTTP 404: ");
  // redaction makes it longer only for a one-byte key, whose "[redacted]"
  // (ten bytes, none escaped) is less than two escaped bytes.
  std::size_t held() const override { return text_.size(); }
  std::size_t textBound(std::size_t bodyBytes) const override {
    const std::size_t text = bodyBytes + 32;
    return mcp::EscapedText::sizeFor(keySize_ == 1 ? 2 * text : text);
  }

 private:
  void startText(std::size_t sizeHint) override;
  void text(std::string_view piece) override;
  void endText() override;

  std::size_t keySize_;
  Redactor redactor_;
  mcp::EscapedText text_;
  mcp::ToolReply reply_;  // kept here, so that the exchange's completion holds only this sink
  bool replied_ = false;
};

}  // namespace dorivane::server
