// A request body read as it is sent (Client::DoStreamed): the bytes and their
// length at the instance, the handle that sends one serving string bodies and
// reads afterwards, a redirect that keeps the body (sent again from its start)
// or drops it, and a source that fails part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "client/client.h"
#include "support/fake_instance.h"

namespace dorivane::client {
namespace {

using testing_support::FakeInstance;
using testing_support::Recorded;
using testing_support::Reply;

// A body made up as it is read: byte i is a function of i. It counts the
// bytes asked for and the largest piece, and can fail at a given offset.
class MadeUpBody final : public BodySource {
 public:
  explicit MadeUpBody(std::uint64_t size, std::uint64_t failAt = UINT64_MAX) : size_(size), failAt_(failAt) {}
  static char byteAt(std::uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 9)); }
  static std::string bytes(std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = byteAt(i);
    return s;
  }

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(std::uint64_t offset, char* out, std::size_t n) override {
    std::lock_guard lock(mu_);
    if (offset + n > failAt_) return fail("read /tmp/photo.png: input/output error");
    for (std::size_t i = 0; i < n; ++i) out[i] = byteAt(offset + i);
    largest_ = std::max(largest_, n);
    if (offset == 0) ++starts_;
    return n;
  }
  std::size_t largest() {
    std::lock_guard lock(mu_);
    return largest_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  const std::uint64_t size_;
  const std::uint64_t failAt_;
  std::size_t largest_ = 0;
  int starts_ = 0;
};

Result<Response> sendStreamed(const Client& c, std::string_view method, std::string_view path,
                              std::shared_ptr<BodySource> body) {
  std::promise<Result<Response>> done;
  auto got = done.get_future();
  c.DoStreamed({}, method, path, nullptr, std::move(body), "application/octet-stream",
               [&done](Result<Response> r) { done.set_value(std::move(r)); });
  return got.get();
}

// 3 MiB read in libcurl's pieces, never asked for whole; then the same handle
// posts a string body and reads, which never reach the old source.
TEST(StreamedBody, ArrivesByteForByteAndTheHandleServesOthersAfter) {
  FakeInstance inst;
  auto c = NewClient(inst.url(), "sk-test-9f8e7d6c5b4a");
  const std::uint64_t size = 3 * 1024 * 1024 + 17;
  auto body = std::make_shared<MadeUpBody>(size);
  auto r = sendStreamed(*c, "POST", "/v1/media/", body);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Status, 200);
  EXPECT_LT(body->largest(), std::size_t{1} << 20) << "the body was asked for in one piece";

  auto after = c->DoSync({}, "POST", "/v1/article/", nullptr, "{\"title\":\"t\"}", "application/json");
  ASSERT_TRUE(after.has_value()) << after.error().message;
  auto read = c->DoSync({}, "GET", "/v1/article/7");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  auto empty = sendStreamed(*c, "PUT", "/v1/media/1", std::make_shared<MadeUpBody>(0));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;

  auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Length").value_or(""), std::to_string(size));
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-test-9f8e7d6c5b4a");
  EXPECT_FALSE(reqs[0].header("Transfer-Encoding").has_value());
  EXPECT_TRUE(reqs[0].body == MadeUpBody::bytes(size)) << "the body differs";
  EXPECT_EQ(reqs[1].body, "{\"title\":\"t\"}");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].header("Content-Length").value_or(""), "0");
  EXPECT_EQ(reqs[0].remotePort, reqs[3].remotePort) << "one kept-alive connection";
}

// 307 and 308 send the body again, from its first byte; 303 follows as a GET
// without one.
TEST(StreamedBody, RedirectsKeepOrDropIt) {
  FakeInstance inst;
  inst.respond([&inst](const Recorded& q) {
    if (q.path == "/v1/media/") return Reply{307, "", "", {{"Location", inst.url() + "/v2/media/"}}};
    if (q.path == "/v2/media/") return Reply{308, "", "", {{"Location", "/v3/media/"}}};
    if (q.path == "/v1/see-other") return Reply{303, "", "", {{"Location", "/v1/media/1"}}};
    return Reply{};
  });
  auto c = NewClient(inst.url(), "sk-test-9f8e7d6c5b4a");
  const std::uint64_t size = 200000;
  auto body = std::make_shared<MadeUpBody>(size);
  auto r = sendStreamed(*c, "POST", "/v1/media/", body);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(body->starts(), 3);
  auto reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    SCOPED_TRACE(q.path);
    EXPECT_EQ(q.method, "POST");
    EXPECT_TRUE(q.body == MadeUpBody::bytes(size)) << "the body differs";
  }
  EXPECT_EQ(reqs[2].path, "/v3/media/");

  inst.clear();
  auto other = sendStreamed(*c, "POST", "/v1/see-other", std::make_shared<MadeUpBody>(size));
  ASSERT_TRUE(other.has_value()) << other.error().message;
  reqs = inst.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].header("Content-Type").has_value());
}

// A source that fails part way ends the exchange with its own reason; the
// loop goes on serving.
TEST(StreamedBody, ASourceThatFailsEndsTheExchange) {
  FakeInstance inst;
  auto c = NewClient(inst.url(), "sk-test-9f8e7d6c5b4a");
  for (std::uint64_t failAt : {std::uint64_t{0}, std::uint64_t{300000}}) {
    SCOPED_TRACE(failAt);
    auto r = sendStreamed(*c, "POST", "/v1/media/", std::make_shared<MadeUpBody>(1000000, failAt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Post \"" + inst.url() + "/v1/media/\": read /tmp/photo.png: input/output error");
  }
  auto after = c->DoSync({}, "GET", "/v1/article/7");
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->Status, 200);
}

}  // namespace
}  // namespace dorivane::client
