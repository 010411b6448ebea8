// The Client: builds each exchange (URL, headers, deadline) on the caller's
// thread and hands it to the Client's event loop (loop.cpp). A request that
// cannot start — a URL that is refused, a cancellation already requested —
// completes on the caller's thread before Do returns.
#include "client/client.h"

#include <future>

#include "client/loop.h"
#include "client/url.h"

namespace dorivane::client {

// Creates no loop and loads no libcurl; loop() does both later. Only the proxy settings are read
// now, and the loops get a reference to them.
Client::Client(Passkey, std::string baseURL, std::string apiKey, Options options)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)),
      // The environment is read once, at start, even though the loop comes later.
      proxies_(std::make_unique<const detail::Proxies>(detail::Proxies::fromEnvironment())) {}

// Each loop is handed over to shutdown by move. loop_ is still null when no exchange was ever
// asked for or libcurl did not load, hence the test; the two vectors are then empty.
Client::~Client() {
  for (auto& w : workers_) Loop::shutdown(std::move(w));
  for (auto& s : siblings_) Loop::shutdown(std::move(s));
  if (loop_) Loop::shutdown(std::move(loop_));
}

// Callers that race for the first exchange wait in call_once until the loops are made. A failed
// libcurl load uses up the once flag as well, so later calls get null again without another try.
Client::Loop* Client::loop() const {
  std::call_once(loopOnce_, [this] {
    if (detail::loadCurl() == nullptr) return;
    // A base URL that makeOrigin refuses leaves origin_ null, and the loops are still made.
    if (auto origin = detail::makeOrigin(baseURL_))
      origin_ = std::make_shared<const detail::Origin>(std::move(*origin));
    // Every loop charges one budget: the shared one, or one they share among
    // themselves (and keep while any of them is still shutting down).
    std::shared_ptr<MemoryBudget> own = options_.budget == nullptr ? std::make_shared<MemoryBudget>() : nullptr;
    MemoryBudget& budget = options_.budget != nullptr ? *options_.budget : *own;
    loop_ = options_.loop != nullptr ? std::make_unique<Loop>(*proxies_, origin_, budget, own, *options_.loop)
                                     : std::make_unique<Loop>(*proxies_, origin_, budget, own);
    for (std::size_t i = 0; i < options_.workerLoops; ++i)
      workers_.push_back(std::make_unique<Loop>(*proxies_, origin_, budget, own, options_.loop));
    // Null entries are skipped, and so is the main shared loop, which would otherwise be driven by
    // two Loop objects.
    for (EventLoop* events : options_.siblings)
      if (events != nullptr && events != options_.loop)
        siblings_.push_back(std::make_unique<Loop>(*proxies_, origin_, budget, own, *events));
  });
  return loop_.get();
}

// Chooses without reserving a place: submit is a separate step, so callers on several threads may
// see the same counts and pick the same loop.
Client::Loop* Client::pick(Loop* main) const {
  for (const auto& s : siblings_)
    if (s->onLoopThread()) return s.get();
  // With kLocalExchanges at 8, a main loop with 7 in flight still takes the next exchange; with 8
  // it goes to a worker, if there are any.
  if (workers_.empty() || main->inFlight() < kLocalExchanges) return main;
  Loop* best = workers_.front().get();
  // The strict comparison leaves ties with the earlier worker: counts of 3, 1, 1 pick the second.
  for (const auto& w : workers_)
    if (w->inFlight() < best->inFlight()) best = w.get();
  return best;
}

Result<void> loadLibrary() {
  if (detail::loadCurl() == nullptr) return fail(detail::curlLoadError());
  return {};
}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, Options options) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::make_shared<Client>(Client::Passkey(), std::move(baseURL), std::move(apiKey), std::move(options));
}

void Client::Do(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                std::string body, std::string_view contentType, Completion done, std::shared_ptr<BodySink> sink,
                std::string_view key, std::string_view requestId) const {
  send(std::move(stop), method, path, query, std::move(body), contentType, true, std::move(done), std::move(sink), key,
       nullptr, requestId);
}

// The string body stays empty here; the bytes come from the source, which send hands on in the
// exchange.
void Client::DoStreamed(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                        std::shared_ptr<BodySource> body, std::string_view contentType, Completion done,
                        std::shared_ptr<BodySink> sink, std::string_view key, std::string_view requestId) const {
  send(std::move(stop), method, path, query, {}, contentType, true, std::move(done), std::move(sink), key,
       std::move(body), requestId);
}

void Client::DoAnonymous(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                         std::string body, std::string_view contentType, Completion done,
                         std::shared_ptr<BodySink> sink, std::string_view requestId) const {
  send(std::move(stop), method, path, query, std::move(body), contentType, false, std::move(done), std::move(sink), {},
       nullptr, requestId);
}

Result<Response> Client::DoSync(std::stop_token stop, std::string_view method, std::string_view path,
                                const Query* query, std::string body, std::string_view contentType,
                                bool authenticate) const {
  // Waiting on the loop thread would wait for itself.
  if (Loop* l = loop(); l != nullptr && l->onLoopThread())
    return fail("DoSync cannot wait on the client's own loop thread");
  // The loop() call above must come first, since it fills these vectors. If it returned null they
  // are empty, and send below completes at once with the load error.
  for (const auto* loops : {&workers_, &siblings_})
    for (const auto& w : *loops)
      if (w->onLoopThread()) return fail("DoSync cannot wait on the client's own loop thread");
  std::promise<Result<Response>> promise;
  std::future<Result<Response>> future = promise.get_future();
  // The lambda refers to a promise on this stack frame, which holds because get() does not return
  // before the completion has set the value.
  send(std::move(stop), method, path, query, std::move(body), contentType, authenticate,
       [&promise](Result<Response> r) { promise.set_value(std::move(r)); });
  return future.get();
}

// Every refusal calls done and returns before an Exchange exists, so done, op and the target are
// moved from only once nothing can be refused any more.
void Client::send(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                  std::string body, std::string_view contentType, bool authenticate, Completion done,
                  std::shared_ptr<BodySink> sink, std::string_view requestKey, std::shared_ptr<BodySource> source,
                  std::string_view requestId) const {
  if (!done) done = [](Result<Response>) {};  // nobody waits: run the exchange all the same
  std::string op = detail::opName(method);
  std::string url = detail::requestURL(baseURL_, path, query);
  // Must run before origin_ is read below, because loop() is what sets it.
  Loop* l = loop();
  if (l == nullptr) {
    done(fail(op + " " + detail::quotedURL(url) + ": " + detail::curlLoadError()));
    return;
  }

  auto target = detail::parseTarget(op, std::move(url), origin_.get());
  if (!target) {
    done(std::unexpected(std::move(target.error())));
    return;
  }
  // Refers into target, so it must not be used once target is moved into the exchange.
  const std::string& shown = target->text;  // the URL, for the error texts below
  // A value with control characters would split the header (or smuggle in
  // others); refuse it rather than send it.
  auto invalidValue = [](std::string_view v) {
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control character. Tab passes; CR, LF and DEL do not.
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
  };
  const std::string_view ownKey = requestKey.empty() ? std::string_view(apiKey_) : requestKey;
  const bool sendKey = authenticate && !ownKey.empty();
  // Empty for an anonymous exchange, so a malformed configured key cannot make that one fail.
  const std::string_view key = sendKey ? ownKey : std::string_view();
  // Holds the name of the first header refused, never its value, so the error text cannot reveal
  // the key.
  const char* badHeader = invalidValue(key)           ? "Authorization"
                          : invalidValue(contentType) ? "Content-Type"
                          : invalidValue(requestId)   ? "X-Request-Id"
                                                      : nullptr;
  if (badHeader != nullptr) {
    done(fail(op + " " + detail::quotedURL(shown) + ": invalid header field value for " + detail::quote(badHeader)));
    return;
  }
  if (stop.stop_requested()) {
    done(fail(op + " " + detail::quotedURL(shown) + ": context canceled"));
    return;
  }

  auto x = std::make_unique<detail::Exchange>();
  x->op = std::move(op);
  x->method = method.empty() ? std::string("GET") : std::string(method);
  x->body = std::move(body);
  x->source = std::move(source);
  x->contentType = contentType;
  if (sendKey) {
    constexpr std::string_view kBearer = "Authorization: Bearer ";
    // The prefix is 22 bytes, so a 40-byte key reserves 62 and the appends need no second
    // allocation.
    x->authorization.reserve(kBearer.size() + key.size());
    x->authorization += kBearer;
    x->authorization += key;
    x->requestKey = !requestKey.empty();
  }
  if (!requestId.empty()) {
    x->requestIdLine = "X-Request-Id: ";
    x->requestIdLine += requestId;
  }
  x->target = std::move(*target);
  // A timeout of zero or less means no deadline. The time runs from here, so waiting in the loop's
  // queue counts towards it.
  if (options_.timeout.count() > 0) {
    x->hasDeadline = true;
    x->deadline = std::chrono::steady_clock::now() + options_.timeout;
  }
  x->done = std::move(done);
  x->sink = std::move(sink);
  x->stop = std::move(stop);
  // Comes last: the exchange now belongs to the chosen loop, which may be working on it on another
  // thread already.
  pick(l)->submit(std::move(x));
}

}  // namespace dorivane::client
