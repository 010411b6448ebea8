// Keeping the API key out of every text the server writes. An instance may
// echo the key in an answer (some echo the "Authorization" header of a
// refused request), and whatever the server writes reaches the assistant and
// its transcript: each occurrence of the key in a tool result, a resource
// text or an error text is written as "[redacted]".
//
// An occurrence is the key as it is, or as a JSON writer or a URL spells it
// (Secret): JSON escapes '"' and '\' always, and some writers '/' as "\/",
// every character outside ASCII as "\uXXXX" and "<", ">", "&" as "\u003c",
// "\u003e", "\u0026" (either case of hex digits); a URL percent-encodes
// every byte but letters, digits and "-._~" (either case; a space as "%20"
// or "+"). Keys shorter than kMinSecretBytes are not redacted at all: no
// real key is that short, and a key of a byte or two would be "found" in
// every answer and garble it ("name" becoming "n[redacted]me").
//
// Occurrences are replaced left to right and do not overlap, as one pass over
// the whole text finds them (of spellings that start at the same byte, the
// longest). The functions are pure; a Secret is read-only once built and may
// be shared by any number of threads; a Redactor belongs to one text, filled
// by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorivane::server {

inline constexpr std::string_view kRedacted = "[redacted]";
// The shortest key that is redacted.
inline constexpr std::size_t kMinSecretBytes = 8;

// Where secret first occurs in text, exactly as it is; npos when nowhere or
// when secret is empty. The search under Secret::find.
std::size_t findSecret(std::string_view text, std::string_view secret);

// The spellings of one key that a text may show it in, built once (the
// configured key's at start, a request's own key for that request): the key,
// its JSON spellings and its percent-encodings, each once, longest first.
// None for a key shorter than kMinSecretBytes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view key);

  struct Match {
    std::size_t at = std::string_view::npos;
    std::size_t size = 0;
  };

  bool empty() const { return spellings_.empty(); }
  const std::vector<std::string>& spellings() const { return spellings_; }
  // The longest spelling's length; 0 when empty.
  std::size_t longest() const { return spellings_.empty() ? 0 : spellings_.front().size(); }

  // The first occurrence of a spelling in text (of those that start at the
  // same byte, the longest); at is npos when there is none.
  Match find(std::string_view text) const;
  // The length of the longest end of text that is a start of a spelling,
  // shorter than that spelling.
  std::size_t startAtEnd(std::string_view text) const;

 private:
  std::vector<std::string> spellings_;
  // A run of the key's bytes that every spelling writes as they are, and
  // where each spelling holds it: the search looks for it alone and compares
  // the spellings around each place it is found. Empty when the key has no
  // such run long enough to be worth it; each spelling is then searched for
  // in turn.
  std::string anchor_;
  std::vector<std::size_t> anchorAt_;
  std::size_t anchorReach_ = 0;  // the largest of anchorAt_
};

// text with every occurrence replaced; handed back as it is (not copied)
// when there is none.
std::string redact(std::string text, const Secret& secret);
// The same for a key's spellings built for this text alone.
std::string redact(std::string text, std::string_view key);

// The same for a text that comes in pieces, such as an answer body as it
// arrives: for any cut into pieces, what it hands on, joined, is redact() of
// the pieces joined. It keeps back only the end of a piece that may be the
// start of an occurrence (shorter than the longest spelling), so a large text
// is handed on where it lies, and an occurrence split across pieces is found.
class Redactor {
 public:
  explicit Redactor(std::shared_ptr<const Secret> secret)
      : secret_(secret ? std::move(secret) : std::make_shared<const Secret>()) {}
  explicit Redactor(std::string_view key = {}) : Redactor(std::make_shared<const Secret>(key)) {}

  // Hands on the piece, redacted, to out(std::string_view) in one or more
  // parts; keeps back what the next piece may complete.
  template <class Out>
  void write(std::string_view piece, Out&& out);
  // Hands on what was kept back: the text is complete. When the text was
  // cut short (an answer body stopped at its size limit), what was kept back
  // is the start of a spelling that the cut ended: it is written as
  // "[redacted]" too.
  template <class Out>
  void end(Out&& out, bool cut = false);
  // Forgets what was kept back, for a text that starts over.
  void clear() { held_.clear(); }
  const Secret& secret() const { return *secret_; }

 private:
  template <class Out>
  void scan(std::string_view text, Out& out);

  std::shared_ptr<const Secret> secret_;  // never null
  std::string held_;
};

template <class Out>
void Redactor::scan(std::string_view text, Out& out) {
  for (Secret::Match m = secret_->find(text); m.at != std::string_view::npos; m = secret_->find(text)) {
    if (m.at > 0) out(text.substr(0, m.at));
    out(kRedacted);
    text.remove_prefix(m.at + m.size);
  }
  const std::size_t keep = secret_->startAtEnd(text);
  if (text.size() > keep) out(text.substr(0, text.size() - keep));
  held_.assign(text.substr(text.size() - keep));
}

template <class Out>
void Redactor::write(std::string_view piece, Out&& out) {
  if (secret_->empty()) {
    if (!piece.empty()) out(piece);
    return;
  }
  if (!held_.empty()) {
    // An occurrence that starts in what was kept back ends within the next
    // longest() - 1 bytes: look at those together with it.
    const std::size_t reach = secret_->longest() - 1;
    if (piece.size() < reach) {
      std::string joint = std::move(held_);
      joint.append(piece);
      held_.clear();
      scan(joint, out);
      return;
    }
    std::string joint = held_;
    joint.append(piece.substr(0, reach));
    const Secret::Match m = secret_->find(joint);
    if (m.at != std::string_view::npos && m.at < held_.size()) {
      if (m.at > 0) out(std::string_view(joint).substr(0, m.at));
      out(kRedacted);
      piece.remove_prefix(m.at + m.size - held_.size());
    } else {
      out(std::string_view(held_));
    }
    held_.clear();
  }
  scan(piece, out);
}

template <class Out>
void Redactor::end(Out&& out, bool cut) {
  if (!held_.empty()) out(cut ? kRedacted : std::string_view(held_));
  held_.clear();
}

}  // namespace dorivane::server
