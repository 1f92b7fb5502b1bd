/*
 * Implements FlagSet: String and Bool enter options in a map sorted by name, each value in a box
 * of its own so the returned pointers stay put. Parse walks the arguments, splits each option into
 * name and value, and writes into those boxes. Usage renders the same map.
 */
#include "pkg/flags/flags.h"

#include <optional>
#include <utility>

#include "pkg/text/parse_bool.h"
#include "pkg/text/quote.h"

namespace kms::flags {
namespace {

// An error Result; its args stay empty, as the header promises for every outcome but kOk.
Result failure(std::string message) {
  Result r;
  r.outcome = Outcome::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

const std::string* FlagSet::String(const std::string& name, std::string value, std::string usage) {
  // operator[] creates the entry on first definition; a redefinition reuses the existing box, so
  // the pointer handed out earlier still sees the new default.
  Flag& f = flags_[name];
  // Defining a name as text after it was a switch adds a text box and leaves the old switch box in
  // place.
  if (!f.value) f.value = std::make_unique<std::string>();
  *f.value = value;
  f.is_bool = false;
  f.default_value = std::move(value);
  f.usage = std::move(usage);
  return f.value.get();
}

const bool* FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  Flag& f = flags_[name];
  if (!f.bool_value) f.bool_value = std::make_unique<bool>();
  *f.bool_value = value;
  f.is_bool = true;
  // An empty default stands for false, so Usage prints no "(default ...)" for it.
  f.default_value = value ? "true" : "";
  f.usage = std::move(usage);
  return f.bool_value.get();
}

Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result r;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as an argument, not an option: reading stops there,
    // or in interspersed mode the argument is collected.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!interspersed_) break;
      r.args.push_back(arg);
      ++i;
      continue;
    }
    size_t minuses = 1;
    // A lone "--" is consumed before the break, so the tail appended below starts after it.
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // Refuses "---x", "-=x" and "--=x"; after this the name is known to begin with an ordinary
    // character.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    // Advanced before the value is looked for, so args[i] is now the candidate separate value.
    ++i;

    bool has_value = false;
    std::string value;
    // The first character cannot be the separator: that was refused above.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is checked only for undefined names, so a defined -h is an ordinary option, and
      // "-help=yes" still asks for help.
      if (name == "h" || name == "help") {
        Result help;
        help.outcome = Outcome::kHelp;
        return help;
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (it->second.is_bool) {
      // "-json=" carries an empty value, which ParseBool refuses, giving the error with empty
      // quotes.
      std::optional<bool> on = has_value ? text::ParseBool(value) : true;
      if (!on)
        return failure("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      *it->second.bool_value = *on;
      continue;
    }
    // A text option takes the next argument as its value, whatever it looks like.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    // Reached only when a text option is the last argument.
    if (!has_value) return failure("flag needs an argument: -" + name);
    *it->second.value = std::move(value);
  }

  // Appends whatever follows the stop; when the loop ran to the end, i equals args.size() and
  // nothing is added.
  r.args.insert(r.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    // Switches show no type word; text options show " string".
    out += "  -" + name + (f.is_bool ? "\n    \t" : " string\n    \t");
    // Continuation lines of a long usage text keep the same indentation.
    for (char c : f.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    // A switch stores "true" or nothing as its default, while a text default is printed quoted,
    // with bytes of 0x80 and above left as they are.
    if (f.is_bool && !f.default_value.empty()) {
      out += " (default true)";
    } else if (!f.is_bool && !f.default_value.empty()) {
      out += " (default " + text::Quote(f.default_value, text::HighBytes::kKeep) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace kms::flags
