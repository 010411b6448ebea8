// The rule every transport's Respond keeps: it answers exactly once, and one
// dropped without having answered answers with an internal error, so that
// no request is left without its answer (and no session waits for one).
#pragma once

#include <string>
#include <utility>

#include "support/error.h"

namespace dorivane::mcp {

inline Error unanswered() {
  return Error(codes::kInternalError, "internal error: the request ended without an answer");
}

// A Respond around Deliver, a callable taking the Result<std::string> that
// is consumed by its one call (what it holds goes when the answer has been
// handed on).
template <class Deliver>
class AnswerOnce {
 public:
  explicit AnswerOnce(Deliver deliver) : deliver_(std::move(deliver)) {}
  AnswerOnce(AnswerOnce&& o) noexcept : deliver_(std::move(o.deliver_)), armed_(std::exchange(o.armed_, false)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (armed_) (*this)(std::unexpected(unanswered()));
  }

  void operator()(Result<std::string> r) {
    if (!armed_) return;
    armed_ = false;
    Deliver d = std::move(deliver_);
    d(std::move(r));
  }

 private:
  Deliver deliver_;
  bool armed_ = true;
};

}  // namespace dorivane::mcp
