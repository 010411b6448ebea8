// Keeping the API key out of every text the server writes. An instance may
// echo the key in an answer (some echo the "Authorization" header of a
// refused request), and whatever the server writes reaches the assistant and
// its transcript: each exact occurrence of the key in a tool result, a
// resource text or an error text is written as "[redacted]".
//
// Occurrences are replaced left to right and do not overlap, as one pass over
// the whole text finds them. An empty key replaces nothing. The functions are
// pure; a Redactor belongs to one text, filled by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorivane::server {

inline constexpr std::string_view kRedacted = "[redacted]";

// Where secret first occurs in text; npos when nowhere or when secret is empty.
std::size_t findSecret(std::string_view text, std::string_view secret);

// text with every occurrence of secret replaced; handed back as it is (not
// copied) when there is none.
std::string redact(std::string text, std::string_view secret);

// The same for a text that comes in pieces, such as an answer body as it
// arrives: for any cut into pieces, what it hands on, joined, is redact() of
// the pieces joined. It keeps back only the end of a piece that may be the
// start of an occurrence (less than the secret's length), so a large text is
// handed on where it lies, and an occurrence split across pieces is found.
class Redactor {
 public:
  explicit Redactor(std::string secret = {}) : secret_(std::move(secret)) {}

  // Hands on the piece, redacted, to out(std::string_view) in one or more
  // parts; keeps back what the next piece may complete.
  template <class Out>
  void write(std::string_view piece, Out&& out);
  // Hands on what was kept back: the text is complete.
  template <class Out>
  void end(Out&& out);
  // Forgets what was kept back, for a text that starts over.
  void clear() { held_.clear(); }
  const std::string& secret() const { return secret_; }

 private:
  template <class Out>
  void scan(std::string_view text, Out& out);
  // The length of the longest end of text that is a start of the secret,
  // shorter than the secret.
  std::size_t startAtEnd(std::string_view text) const;

  std::string secret_;
  std::string held_;
};

template <class Out>
void Redactor::scan(std::string_view text, Out& out) {
  for (std::size_t at = findSecret(text, secret_); at != std::string_view::npos; at = findSecret(text, secret_)) {
    if (at > 0) out(text.substr(0, at));
    out(kRedacted);
    text.remove_prefix(at + secret_.size());
  }
  const std::size_t keep = startAtEnd(text);
  if (text.size() > keep) out(text.substr(0, text.size() - keep));
  held_.assign(text.substr(text.size() - keep));
}

template <class Out>
void Redactor::write(std::string_view piece, Out&& out) {
  if (secret_.empty()) {
    if (!piece.empty()) out(piece);
    return;
  }
  if (!held_.empty()) {
    // An occurrence that starts in what was kept back ends within the next
    // secret.size() - 1 bytes: look at those together with it.
    const std::size_t reach = secret_.size() - 1;
    if (piece.size() < reach) {
      std::string joint = std::move(held_);
      joint.append(piece);
      held_.clear();
      scan(joint, out);
      return;
    }
    std::string joint = held_;
    joint.append(piece.substr(0, reach));
    const std::size_t at = findSecret(joint, secret_);
    if (at != std::string_view::npos && at < held_.size()) {
      if (at > 0) out(std::string_view(joint).substr(0, at));
      out(kRedacted);
      piece.remove_prefix(at + secret_.size() - held_.size());
    } else {
      out(std::string_view(held_));
    }
    held_.clear();
  }
  scan(piece, out);
}

template <class Out>
void Redactor::end(Out&& out) {
  if (!held_.empty()) out(std::string_view(held_));
  held_.clear();
}

}  // namespace dorivane::server
