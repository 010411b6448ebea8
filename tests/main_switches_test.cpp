// The command line: switch forms and values, where parsing stops, the parser's
// messages and usage text, -version, and the environment check that follows.
#include <gtest/gtest.h>

#include "main_support.h"
#include "support/fake_instance.h"

namespace {

using main_test::kMissingEnv;
using main_test::kUsage;
using main_test::runBinary;

enum class Outcome {
  Version,       // "v3.10.4-beta\n" on standard output, status 0
  EnvCheck,      // parsing passed without -version: the fatal missing-configuration line, status 1
  EnvCheckHttp,  // parsing passed with -http: the HTTP mode's missing-configuration line, status 1
  Help,          // usage on standard error, status 0
  Rejected,      // message and usage on standard error, status 2
};

struct SwitchCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message = {};  // for Rejected
};

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Switches, Table) {
  const SwitchCase cases[] = {
      {{}, Outcome::EnvCheck},
      {{"-version"}, Outcome::Version},
      {{"--version"}, Outcome::Version},
      {{"-version=true"}, Outcome::Version},
      {{"-version=1"}, Outcome::Version},
      {{"-version=t"}, Outcome::Version},
      {{"-version=T"}, Outcome::Version},
      {{"-version=TRUE"}, Outcome::Version},
      {{"--version=True"}, Outcome::Version},
      {{"-version=false"}, Outcome::EnvCheck},
      {{"-version=0"}, Outcome::EnvCheck},
      {{"-version=f"}, Outcome::EnvCheck},
      {{"-version=F"}, Outcome::EnvCheck},
      {{"-version=FALSE"}, Outcome::EnvCheck},
      {{"--version=False"}, Outcome::EnvCheck},
      // The last occurrence wins.
      {{"-version", "-version=false"}, Outcome::EnvCheck},
      {{"-version=false", "--version"}, Outcome::Version},
      {{"-allow-destructive", "-version"}, Outcome::Version},
      {{"-allow-destructive=false", "--allow-destructive=1", "-version"}, Outcome::Version},
      // A separate word is never a value, and parsing stops at it.
      {{"-version", "false"}, Outcome::Version},
      {{"-version", "extra", "-nope"}, Outcome::Version},
      {{"word", "-version"}, Outcome::EnvCheck},
      {{"-", "-version"}, Outcome::EnvCheck},
      {{"--", "-version"}, Outcome::EnvCheck},
      {{"-version", "--", "-nope"}, Outcome::Version},
      {{"word", "-nope", "---x"}, Outcome::EnvCheck},
      {{"-allow-destructive"}, Outcome::EnvCheck},
      // Help, before or instead of anything else.
      {{"-h"}, Outcome::Help},
      {{"-help"}, Outcome::Help},
      {{"--help"}, Outcome::Help},
      {{"-h=1"}, Outcome::Help},
      {{"-version", "-h"}, Outcome::Help},
      {{"-help", "-nope"}, Outcome::Help},
      // Rejections.
      {{"-nope"}, Outcome::Rejected, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Outcome::Rejected, "flag provided but not defined: -nope"},
      {{"-Version"}, Outcome::Rejected, "flag provided but not defined: -Version"},
      {{"-version", "-allow"}, Outcome::Rejected, "flag provided but not defined: -allow"},
      {{"---x"}, Outcome::Rejected, "bad flag syntax: ---x"},
      {{"---version"}, Outcome::Rejected, "bad flag syntax: ---version"},
      {{"-=x"}, Outcome::Rejected, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::Rejected, "bad flag syntax: --=x"},
      {{"-http"}, Outcome::Rejected, "flag needs an argument: -http"},
      {{"-version", "--http"}, Outcome::Rejected, "flag needs an argument: -http"},
      // A text switch takes the next word, and parsing goes on after it.
      {{"-http", "-version"}, Outcome::EnvCheckHttp},
      {{"-http", "127.0.0.1:0", "-version"}, Outcome::Version},
      {{"-version=yes"}, Outcome::Rejected, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-allow-destructive="}, Outcome::Rejected, "invalid boolean value \"\" for -allow-destructive: parse error"},
      {{"--version=true "}, Outcome::Rejected, "invalid boolean value \"true \" for -version: parse error"},
      {{"-version=a\"b\\c\td\n"},
       Outcome::Rejected,
       "invalid boolean value \"a\\\"b\\\\c\\td\\n\" for -version: parse error"},
      {{"-version=\x01\x7f\xff"},
       Outcome::Rejected,
       "invalid boolean value \"\\x01\\x7f\\xff\" for -version: parse error"},
      {{"-version=\u00e9\u00a0"},
       Outcome::Rejected,
       "invalid boolean value \"\u00e9\\u00a0\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.args));
    auto r = runBinary(c.args, main_test::noConfig());
    switch (c.outcome) {
      case Outcome::Version:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "v3.10.4-beta\n");
        EXPECT_EQ(r.err, "");
        break;
      case Outcome::EnvCheck:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(main_test::isFatalLine(r.err, kMissingEnv)) << r.err;
        break;
      case Outcome::EnvCheckHttp:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(main_test::isFatalLine(r.err, "DORIVANE_URL must be set")) << r.err;
        break;
      case Outcome::Help:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
        break;
      case Outcome::Rejected:
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n" + kUsage);
        break;
    }
  }
}

// -version reads no configuration and contacts nothing, whatever the
// environment holds.
TEST(Switches, VersionIgnoresEnvironment) {
  testing_support::FakeInstance inst;
  const main_test::Env envs[] = {
      main_test::noConfig(),
      {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "k"}},
      {{"DORIVANE_URL", ""}, {"DORIVANE_API_KEY", std::nullopt}},
  };
  for (const auto& env : envs) {
    auto r = runBinary({"-version"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "v3.10.4-beta\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(inst.requests().empty());
}

TEST(Environment, EitherMissingIsFatal) {
  const main_test::Env envs[] = {
      main_test::noConfig(),
      {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", std::nullopt}},
      {{"DORIVANE_URL", std::nullopt}, {"DORIVANE_API_KEY", "k"}},
      {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", ""}},
      {{"DORIVANE_URL", ""}, {"DORIVANE_API_KEY", "k"}},
  };
  for (const auto& env : envs) {
    auto r = runBinary({"-allow-destructive"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(main_test::isFatalLine(r.err, kMissingEnv)) << r.err;
  }
}

// The stamp is the local date and time: the same failure in two zones 14
// hours apart shows each zone's clock.
TEST(Environment, FatalLineShowsLocalTime) {
  struct Zone {
    const char* tz;
    long offset;
  };
  for (Zone z : {Zone{"UTC0", 0}, Zone{"<+14>-14", 14 * 3600}, Zone{"<-11>11", -11 * 3600}}) {
    SCOPED_TRACE(z.tz);
    auto env = main_test::noConfig();
    env["TZ"] = z.tz;
    std::time_t before = std::time(nullptr);
    auto r = runBinary({}, env);
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 1);
    ASSERT_TRUE(main_test::isFatalLine(r.err, kMissingEnv)) << r.err;
    std::string stamp = r.err.substr(0, 19);
    EXPECT_GE(stamp, main_test::stampAt(before, z.offset));
    EXPECT_LE(stamp, main_test::stampAt(after, z.offset));
  }
}

// Set means not empty: neither value is trimmed, and a URL of slashes alone
// passes the check (it becomes an empty base URL).
TEST(Environment, BlankValuesCountAsSet) {
  const main_test::Env envs[] = {
      {{"DORIVANE_URL", "http://127.0.0.1:1"}, {"DORIVANE_API_KEY", " "}},
      {{"DORIVANE_URL", "/"}, {"DORIVANE_API_KEY", "k"}},
      {{"DORIVANE_URL", " "}, {"DORIVANE_API_KEY", "\t"}},
  };
  for (const auto& env : envs) {
    auto r = runBinary({}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
