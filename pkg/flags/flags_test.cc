/*
 * Table-driven tests of FlagSet. Each case builds a fresh set with the same options, parses the
 * case's arguments and compares the outcome, error text, option values and leftover arguments.
 * Separate tables cover plain and interspersed parsing, and others cover usage text, redefinition
 * and a user-defined -h.
 */
#include "pkg/flags/flags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::flags {
namespace {

using Args = std::vector<std::string>;

// Covers the default mode, where the first non-option argument ends reading.
TEST(FlagSetTest, Parse) {
  // One row per argument list; config and mode hold the values expected after Parse, even when it
  // fails.
  struct Case {
    std::string name;
    Args args;
    Outcome outcome;
    std::string error;
    std::string config;  // value of -config afterwards
    std::string mode;    // value of -mode afterwards (default "fast")
    Args rest;
  };
  // Among the rows, "-config -h" takes "-h" as a value rather than help. "x -nope ---" stops at
  // "x", so neither bad option is examined. "-mode x --config" shows values set before an error
  // surviving it.
  const std::vector<Case> cases = {
      {"nothing", {}, Outcome::kOk, "", "", "fast", {}},
      {"separate value", {"-config", "a.yaml"}, Outcome::kOk, "", "a.yaml", "fast", {}},
      {"equals value", {"-config=a.yaml"}, Outcome::kOk, "", "a.yaml", "fast", {}},
      {"two hyphens", {"--config", "a.yaml"}, Outcome::kOk, "", "a.yaml", "fast", {}},
      {"two hyphens equals", {"--config=x"}, Outcome::kOk, "", "x", "fast", {}},
      {"empty equals value", {"-config="}, Outcome::kOk, "", "", "fast", {}},
      {"equals inside value", {"-config=a=b"}, Outcome::kOk, "", "a=b", "fast", {}},
      {"last wins",
       {"-config", "a", "--config=b", "-config", "c"},
       Outcome::kOk,
       "",
       "c",
       "fast",
       {}},
      {"two options", {"-mode", "slow", "-config", "a"}, Outcome::kOk, "", "a", "slow", {}},
      {"value that looks like an option",
       {"-config", "-mode"},
       Outcome::kOk,
       "",
       "-mode",
       "fast",
       {}},
      {"value that looks like help", {"-config", "-h"}, Outcome::kOk, "", "-h", "fast", {}},
      {"stray word stops reading",
       {"run", "-config", "a"},
       Outcome::kOk,
       "",
       "",
       "fast",
       {"run", "-config", "a"}},
      {"word after option stops reading",
       {"-config", "a", "run", "-mode", "slow"},
       Outcome::kOk,
       "",
       "a",
       "fast",
       {"run", "-mode", "slow"}},
      {"lone hyphen stops reading",
       {"-", "-config", "a"},
       Outcome::kOk,
       "",
       "",
       "fast",
       {"-", "-config", "a"}},
      {"double hyphen stops and is dropped",
       {"-config", "a", "--", "-mode", "slow"},
       Outcome::kOk,
       "",
       "a",
       "fast",
       {"-mode", "slow"}},
      {"errors after a stop are not seen",
       {"x", "-nope", "---"},
       Outcome::kOk,
       "",
       "",
       "fast",
       {"x", "-nope", "---"}},
      {"empty argument stops reading",
       {"", "-config", "a"},
       Outcome::kOk,
       "",
       "",
       "fast",
       {"", "-config", "a"}},
      {"help", {"-h"}, Outcome::kHelp, "", "", "fast", {}},
      {"long help", {"-help"}, Outcome::kHelp, "", "", "fast", {}},
      {"help two hyphens", {"--h"}, Outcome::kHelp, "", "", "fast", {}},
      {"long help two hyphens", {"--help"}, Outcome::kHelp, "", "", "fast", {}},
      {"help with a value", {"-help=yes"}, Outcome::kHelp, "", "", "fast", {}},
      {"help after an option", {"-config", "a", "-h"}, Outcome::kHelp, "", "a", "fast", {}},
      {"undefined",
       {"-port", "8080"},
       Outcome::kError,
       "flag provided but not defined: -port",
       "",
       "fast",
       {}},
      {"undefined with equals",
       {"--port=8080"},
       Outcome::kError,
       "flag provided but not defined: -port",
       "",
       "fast",
       {}},
      {"undefined keeps earlier values",
       {"-config", "a", "-x"},
       Outcome::kError,
       "flag provided but not defined: -x",
       "a",
       "fast",
       {}},
      {"names are case sensitive",
       {"-Config", "a"},
       Outcome::kError,
       "flag provided but not defined: -Config",
       "",
       "fast",
       {}},
      {"missing value",
       {"-config"},
       Outcome::kError,
       "flag needs an argument: -config",
       "",
       "fast",
       {}},
      {"missing value two hyphens",
       {"-mode", "x", "--config"},
       Outcome::kError,
       "flag needs an argument: -config",
       "",
       "x",
       {}},
      {"three hyphens",
       {"---config", "a"},
       Outcome::kError,
       "bad flag syntax: ---config",
       "",
       "fast",
       {}},
      {"name starts with equals", {"-=x"}, Outcome::kError, "bad flag syntax: -=x", "", "fast", {}},
      {"two hyphens then equals",
       {"--=x"},
       Outcome::kError,
       "bad flag syntax: --=x",
       "",
       "fast",
       {}},
      {"lone equals", {"-="}, Outcome::kError, "bad flag syntax: -=", "", "fast", {}},
      {"three hyphens alone", {"---"}, Outcome::kError, "bad flag syntax: ---", "", "fast", {}},
  };
  // A new FlagSet per row, so no value set by one row leaks into the next.
  for (const auto& c : cases) {
    FlagSet fs("kms");
    const std::string* config = fs.String("config", "", "path for yaml config");
    const std::string* mode = fs.String("mode", "fast", "how to run");
    // Parse is checked in full even on error, since values read before the failure must still be
    // in place.
    Result r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(*config, c.config) << c.name;
    EXPECT_EQ(*mode, c.mode) << c.name;
    EXPECT_EQ(r.args, c.rest) << c.name;
  }
}

// Covers interspersed mode with one switch and one text option.
TEST(FlagSetTest, SwitchesAndInterspersedArguments) {
  struct Case {
    std::string name;
    Args args;
    Outcome outcome;
    std::string error;
    bool json;         // value of -json afterwards (default false)
    std::string addr;  // value of -addr afterwards
    Args rest;
  };
  // The rows check that a switch never takes the next argument ("-json false" leaves "false" as an
  // argument). "-json=yes" and "-json=" are refused. Words between options are collected in order,
  // and an error or help after an argument still wins over kOk.
  const std::vector<Case> cases = {
      {"switch alone", {"--json"}, Outcome::kOk, "", true, "", {}},
      {"switch does not take the next argument",
       {"-json", "false"},
       Outcome::kOk,
       "",
       true,
       "",
       {"false"}},
      {"switch with a value", {"--json=false"}, Outcome::kOk, "", false, "", {}},
      {"switch with T", {"-json=T"}, Outcome::kOk, "", true, "", {}},
      {"switch with a word Go refuses",
       {"-json=yes"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -json: parse error",
       false,
       "",
       {}},
      {"switch with an empty value",
       {"-json="},
       Outcome::kError,
       "invalid boolean value \"\" for -json: parse error",
       false,
       "",
       {}},
      {"arguments between options",
       {"get", "acme", "--addr", "h:1", "-json", "x"},
       Outcome::kOk,
       "",
       true,
       "h:1",
       {"get", "acme", "x"}},
      {"lone hyphen is an argument", {"-", "--json"}, Outcome::kOk, "", true, "", {"-"}},
      {"double hyphen ends the options",
       {"a", "--", "--json", "-addr"},
       Outcome::kOk,
       "",
       false,
       "",
       {"a", "--json", "-addr"}},
      {"undefined after an argument",
       {"a", "--nope"},
       Outcome::kError,
       "flag provided but not defined: -nope",
       false,
       "",
       {}},
      {"help after an argument", {"a", "--help"}, Outcome::kHelp, "", false, "", {}},
  };
  // Each row again gets its own set; SetInterspersed is called before Parse, the only point where
  // it takes effect.
  for (const auto& c : cases) {
    FlagSet fs("kmsctl");
    // Without this, the first word ("get", "a") would end reading and the later options would not
    // be seen.
    fs.SetInterspersed(true);
    const bool* json = fs.Bool("json", false, "print JSON");
    const std::string* addr = fs.String("addr", "", "address");
    Result r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
    EXPECT_EQ(*addr, c.addr) << c.name;
    EXPECT_EQ(r.args, c.rest) << c.name;
  }
}

// A switch that starts false shows no default; one that starts true shows " (default true)".
TEST(FlagSetTest, SwitchUsage) {
  FlagSet fs("kmsctl");
  fs.Bool("json", false, "print JSON");
  fs.Bool("wait", true, "wait for the service");
  EXPECT_EQ(fs.Usage(),
            "Usage of kmsctl:\n  -json\n    \tprint JSON\n"
            "  -wait\n    \twait for the service (default true)\n");
}

// Because -h is defined as a text option, it takes "keys" as its value instead of asking for help.
TEST(FlagSetTest, DefinedHelpIsAnOrdinaryOption) {
  FlagSet fs("tool");
  const std::string* help = fs.String("h", "", "topic");
  Result r = fs.Parse({"-h", "keys"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(*help, "keys");
}

// Checks the exact usage text built from text options alone.
TEST(FlagSetTest, Usage) {
  struct Flag {
    std::string name, value, usage;
  };
  struct Case {
    std::string name;
    std::string program;
    std::vector<Flag> flags;
    std::string want;
  };
  // The rows show the bare first line when there are no options, and name order regardless of
  // definition order ("zone" defined before "addr" prints after it). They also cover quoted and
  // escaped defaults, and a tab-indented second line of usage.
  const std::vector<Case> cases = {
      {"the service's one option",
       "./kms",
       {{"config", "", "path for yaml config"}},
       "Usage of ./kms:\n  -config string\n    \tpath for yaml config\n"},
      {"no options", "/usr/bin/kms", {}, "Usage of /usr/bin/kms:\n"},
      {"sorted by name, defaults quoted",
       "kms",
       {{"zone", "eu \"1\"", "zone name"}, {"addr", "", "listen address"}},
       "Usage of kms:\n  -addr string\n    \tlisten address\n"
       "  -zone string\n    \tzone name (default \"eu \\\"1\\\"\")\n"},
      // Controls are escaped; bytes of 0x80 and above are copied, valid UTF-8 or not.
      {"defaults with controls and high bytes",
       "kms",
       {{"dir", "caf\xc3\xa9\t\xff\x01", "data directory"}},
       "Usage of kms:\n  -dir string\n    \tdata directory (default "
       "\"caf\xc3\xa9\\t\xff\\x01\")\n"},
      {"several usage lines stay indented",
       "kms",
       {{"mode", "", "first\nsecond"}},
       "Usage of kms:\n  -mode string\n    \tfirst\n    \tsecond\n"},
  };
  // Each row builds its own set from the row's program name and options.
  for (const auto& c : cases) {
    FlagSet fs(c.program);
    // Usage prints each option at most once, and sorted, however the options were defined.
    for (const auto& f : c.flags) fs.String(f.name, f.value, f.usage);
    EXPECT_EQ(fs.Usage(), c.want) << c.name;
  }
}

// Redefinition returns the first pointer, and both the value and the usage text follow the second
// definition.
TEST(FlagSetTest, RedefinitionKeepsThePointer) {
  FlagSet fs("kms");
  const std::string* first = fs.String("config", "a", "old");
  const std::string* second = fs.String("config", "b", "new");
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, "b");
  EXPECT_EQ(fs.Usage(), "Usage of kms:\n  -config string\n    \tnew (default \"b\")\n");
}

}  // namespace
}  // namespace kms::flags
