// Test fixture for the sandbox store: a seeded store on a clock the test
// sets, and Call(), which sends one request through Store::Handle and parses
// the answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store.h"

namespace sandbox {

struct Answer {
  int status = 0;
  std::string text;
  json::value json;  // null when the body is not JSON
  std::string code() const {
    if (!json.is_object() || !json.as_object().contains("error")) return "";
    return std::string(json.at("error").as_string());
  }
};

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { Reset(); }

  // Fresh demo content at the fixture's start time, 2027-01-15T12:00:00Z.
  void Reset() {
    now = ParseTime("2027-01-15T12:00:00Z", 0).value();
    store = std::make_unique<Store>([this] { return now; });
  }

  // `target` may carry a query ("/v1/article/?size=5"); its values are taken
  // as written (tests use no escapes).
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request req;
    req.method = method;
    std::string path = target.substr(0, target.find('?'));
    size_t i = 1;
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string::npos) slash = path.size();
      req.path.push_back(path.substr(i, slash - i));
      i = slash + 1;
    }
    if (auto q = target.find('?'); q != std::string::npos) {
      std::string query = target.substr(q + 1);
      size_t at = 0;
      while (at < query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        std::string kv = query.substr(at, amp - at);
        size_t eq = kv.find('=');
        req.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        at = amp + 1;
      }
    }
    req.body = body;
    return Send(req);
  }

  Answer Send(const Request& req) {
    Reply r = store->Handle(req);
    Answer a{r.status, r.body, nullptr};
    boost::system::error_code ec;
    if (!r.body.empty()) a.json = json::parse(r.body, ec);
    if (ec) a.json = nullptr;
    return a;
  }

  int64_t now = 0;
  std::unique_ptr<Store> store;
};

}  // namespace sandbox
