// One failed exchange stays one failure through the whole server: each kind
// of fault the instance makes fails its own tool call, and the next call in
// the same session is answered by the instance.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "main_support.h"
#include "support/fake_instance.h"
#include "support/instance_faults.h"

namespace {

namespace json = boost::json;
using testing_support::Process;
using testing_support::RawInstance;
using testing_support::RawReply;

std::string getArticle(int id, long long article) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_article","arguments":{"id":)" + std::to_string(article) +
         "}}}\n";
}

TEST(Fault, EachFailedCallIsFollowedByAWorkingOne) {
  using testing_support::kFaults;
  const testing_support::RefusingPort refusing;
  const std::string dead = refusing.url();
  // /v1/article/N serves the fault of row N; other articles are healthy.
  RawInstance inst([&](const std::string& path) {
    const std::string prefix = "/v1/article/";
    if (path.starts_with(prefix)) {
      const std::size_t n = std::stoul(path.substr(prefix.size()));
      if (n < std::size(kFaults)) return testing_support::faultyAnswer(kFaults[n].path, dead);
      return RawReply::ok(R"({"id":1})");
    }
    return testing_support::faultyAnswer(path, dead);  // the later hops of a redirect
  });
  Process p({DORIVANE_BINARY}, {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "k"}});
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"));
  ASSERT_TRUE(p.readJSON().has_value());
  int id = 1;
  for (std::size_t n = 0; n < std::size(kFaults); ++n) {
    const auto& f = kFaults[n];
    if (f.needsShortLimit || f.path[0] != '/') continue;
    SCOPED_TRACE(f.label);
    for (const bool fault : {true, false, false}) {
      ASSERT_TRUE(p.write(getArticle(id, fault ? static_cast<long long>(n) : 1000)));
      auto a = p.readJSON();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->at("id"), id);
      const auto& result = a->at("result").as_object();
      const auto* isError = result.if_contains("isError");
      EXPECT_EQ(isError != nullptr && *isError == true, fault) << json::serialize(*a);
      const std::string text(result.at("content").at(0).at("text").as_string());
      if (fault)
        EXPECT_EQ(text.find("cannot set up the request"), std::string::npos) << text;
      else
        EXPECT_EQ(text, R"({"id":1})");
      ++id;
    }
  }
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace

namespace {

// Over standard input libcurl is checked at start too: one that cannot
// serve ends the process with the fatal line naming what it lacks, whether
// the session ended first (input closed at once) or is still open.
TEST(Fault, LibcurlThatCannotServeEndsTheStart) {
  const main_test::Env env{
      {"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", "k"}, {"LD_LIBRARY_PATH", DORIVANE_NOT_CURL_DIR}};
  auto closed = main_test::runBinary({}, env);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "");
  EXPECT_TRUE(main_test::isFatalLine(closed.err, "libcurl lacks curl_global_init")) << closed.err;

  std::vector<std::string> argv{DORIVANE_BINARY};
  Process open(argv, env);
  open.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n");
  EXPECT_EQ(open.wait(), 1);
  EXPECT_TRUE(main_test::isFatalLine(open.stderrText(), "libcurl lacks curl_global_init")) << open.stderrText();
}

}  // namespace
