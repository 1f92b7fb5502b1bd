// A command-line parser for text and switch options in the style of Go's flag package.
//
// Options are written -name value, -name=value, or the same with two hyphens; the last
// occurrence wins. A switch (Bool) is written -name alone or -name=VALUE. Reading stops at
// the first argument that is not an option, at a lone "-", or after "--"; in interspersed
// mode only "--" stops it. -h, -help, --h and --help ask for help unless an option of that name is
// defined. The parser prints nothing: the caller writes Result::error and Usage() where it
// wants them and picks the exit status.
//
// Thread-safety: a FlagSet is not synchronised; define, parse and read it on one thread.
#ifndef KMS_PKG_FLAGS_FLAGS_H_
#define KMS_PKG_FLAGS_FLAGS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kms::flags {

// How a Parse call ended.
enum class Outcome {
  kOk,     // every option read; values set
  kHelp,   // -h or -help given; the caller shows Usage()
  kError,  // malformed or unknown option; Result::error says which
};

// The outcome of Parse.
struct Result {
  Outcome outcome = Outcome::kOk;
  // For kError: "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
  // "invalid boolean value \"VALUE\" for -NAME: parse error" or "bad flag syntax: ARG".
  // Empty otherwise.
  std::string error;
  // The arguments that are not options (kOk only), in order, "--" itself excluded: those
  // after the options, or in interspersed mode every one of them.
  std::vector<std::string> args;
};

// A set of text options and their values.
class FlagSet {
 public:
  // `program` is the name shown in the first usage line, usually argv[0] as invoked.
  explicit FlagSet(std::string program);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines the option -`name` holding text, initially `value`, described by `usage`.
  // Returns where Parse stores its value; the pointer stays valid for the FlagSet's life.
  // Defining a name again replaces its default and usage and returns the same pointer.
  const std::string* String(const std::string& name, std::string value, std::string usage);

  // Defines the switch -`name`, initially `value`. Written alone it sets true; -name=VALUE
  // takes 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False. It never takes the next
  // argument as its value. Returns where Parse stores it, valid for the FlagSet's life.
  const bool* Bool(const std::string& name, bool value, std::string usage);

  // With `on`, Parse goes on reading options after an argument that is not one, collecting
  // such arguments (a lone "-" included) in order; "--" still ends the options. Off by
  // default, as in Go.
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Reads `args` (the arguments after the program name) from left to right. Options seen
  // before an error keep the values they were given.
  Result Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of PROGRAM:\n" and, per option in name order,
  // "  -NAME string\n    \tUSAGE\n" (with ` (default "...")` before the line feed when the
  // default is not empty); a switch shows as "  -NAME\n    \tUSAGE\n" (with " (default
  // true)" when it starts true).
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    bool is_bool = false;
    // Boxed so the returned pointers survive redefinition; only the box of the kind last
    // defined is written by Parse.
    std::unique_ptr<std::string> value;
    std::unique_ptr<bool> bool_value;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;
  bool interspersed_ = false;
};

}  // namespace kms::flags

#endif  // KMS_PKG_FLAGS_FLAGS_H_
