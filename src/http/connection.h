// One loop's HTTP/1.1 connections: each a small state machine on the event
// loop. Reading (its bytes go to a Beast request parser, fed from the
// connection's own buffer), Busy (the request runs; only a hang-up is
// watched, which cancels it), Streaming (an event stream is open), Lingering
// (an answer went out with "Connection: close"; what the client still sends
// is read and dropped until it closes, so that it sees the answer rather than
// a reset). Deadlines (head, body, keep-alive, send, comments, linger) live
// in one ordered timer table.
//
// What the parser leaves to us is checked here: the head's size over every
// read, transfer codings other than chunked, headers that must not repeat.
// A complete request goes to the Handler. Answers are written as pieces,
// straight from the buffers that hold them; the answer's share of the memory
// budget goes when the last byte is written. A dropped connection is closed
// at once and freed at the end of the loop's turn (bury), so that nothing on
// the stack is left holding freed memory or a reused descriptor number.
//
// Loop thread only.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/access_log.h"
#include "http/serve.h"
#include "http/wire.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace dorivane::http::detail {

namespace bhttp = boost::beast::http;
using Clock = EventLoop::Clock;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Request = bhttp::request<bhttp::string_body>;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

enum class State { Reading, Busy, Streaming, Lingering };

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  std::string remote;
  // Who asks, for the requests' contexts, and the pass-through key it was
  // worked out for.
  std::string principal, principalToken;
  State state = State::Reading;
  std::string in;  // bytes read and not yet parsed
  std::optional<Parser> parser;
  bool bodyClock = false;  // the body deadline is set
  bool continued = false;  // "100 Continue" sent for this request
  // Output not yet written: pieces in order, the first written up to outAt.
  std::vector<std::string> out;
  std::size_t outNext = 0;   // the first piece not wholly written
  std::size_t outAt = 0;     // bytes of out[outNext] written
  std::size_t outBytes = 0;  // bytes not yet written
  MemoryBudget::Charge outCharge;
  bool answerQueued = false;  // the whole answer is in `out`
  bool dead = false;          // dropped: freed at the end of the loop's turn, never touched before
  bool parsing = false;       // parse() is on the stack
  bool closeAfter = false;
  std::uint32_t watched = 0;
  std::optional<std::multimap<Clock::time_point, std::uint64_t>::iterator> timer;

  // The request being served.
  std::uint64_t serial = 0;   // answers for other serials are stale
  std::size_t headBytes = 0;  // bytes of the request's head the parser has taken so far
  bool headChecked = false;   // the head's framing and repeated headers were checked
  bool headMethod = false;    // a HEAD request: its answer is written without its body
  // What cancels what runs for the request: one stop per request it carried
  // (a batch has one per item), all requested when the client goes.
  std::vector<std::stop_source> stops;
  bool keepAlive = true;
  std::string cors;  // the allowed Origin, echoed in the answer's headers
  bool streaming = false;
  bool logged = false;
  Access access;

  // A new stop for one of the request's requests.
  std::stop_token newStop() { return stops.emplace_back().get_token(); }
};

class ConnectionSet {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A whole request was read. The connection is Busy; it is answered
    // through the set (answer, plain, rpcError, startStream, event).
    virtual void request(Conn& c, Request req) = 0;
  };

  // `party` is who watches the descriptors on `loop`; `released` is called
  // whenever a connection has closed.
  ConnectionSet(EventLoop& loop, EventLoop::Party& party, const Limits& limits, AccessLog& log, Handler& handler,
                std::function<void()> released);

  Conn& adopt(int fd, std::string remote);
  // A live connection; null once it is dropped.
  Conn* find(std::uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() || it->second->dead ? nullptr : it->second.get();
  }
  // The live connection of descriptor fd (the loop's event), or null.
  Conn* byFd(int fd) {
    auto it = byFd_.find(fd);
    return it == byFd_.end() ? nullptr : find(it->second);
  }
  std::vector<std::uint64_t> ids() const;
  bool empty() const { return conns_.empty(); }

  // An event of the loop on a connection's descriptor.
  void ready(Conn& c, std::uint32_t events);
  // Runs what is due: closes connections whose time is up, writes stream
  // comments.
  void fire(Clock::time_point now);
  std::optional<Clock::time_point> nextTimer() const;

  void answer(Conn& c, int status, std::string_view contentType, std::string_view body, Headers extra = {});
  void answer(Conn& c, int status, std::string_view contentType, std::vector<std::string> body, Headers extra,
              MemoryBudget::Charge charge);
  void rpcError(Conn& c, int status, int code, std::string message, Headers extra = {}, std::string data = {});
  void plain(Conn& c, int status, std::string_view text, Headers extra = {});
  // Opens an event stream; events go out as they come, the last with the
  // stream's end.
  void startStream(Conn& c);
  void event(Conn& c, std::string_view data, bool last);

  // Closes the connection now; `cancelled`: the client went before its
  // answer. Whatever still runs for it is stopped.
  void drop(Conn& c, bool cancelled);
  // Frees the connections dropped since the last call.
  void bury();
  // The server is closing: connections close once answered.
  void closing() { closing_ = true; }

 private:
  void readable(Conn& c);
  void parse(Conn& c);
  void parseRequests(Conn& c);
  bool checkHead(Conn& c);
  void refuseFraming(Conn& c, int status, std::string_view text);
  void write(Conn& c, std::string bytes);
  void write(Conn& c, std::vector<std::string> pieces);
  void flush(Conn& c);
  void answered(Conn& c);
  void rewatch(Conn& c);
  void setTimer(Conn& c, std::optional<Clock::time_point> when);
  void logAccess(Conn& c, int status);

  EventLoop& loop_;
  EventLoop::Party& party_;
  const Limits& limits_;
  AccessLog& log_;
  Handler& handler_;
  std::function<void()> released_;
  bool closing_ = false;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<int, std::uint64_t> byFd_;
  std::multimap<Clock::time_point, std::uint64_t> timers_;
  std::vector<std::uint64_t> dead_;  // dropped this turn, freed by bury()
};

// The CORS headers of an answer to an allowed Origin.
void corsHeaders(const Conn& c, Headers& h);

}  // namespace dorivane::http::detail
