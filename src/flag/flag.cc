/*
 * Parses command-line string options into strings that the caller binds. Options are kept in a
 * vector in registration order. StringVar writes the default into the target at once. Parse walks
 * the arguments left to right, finds each name with a linear search and assigns into the target
 * straight away, so values set before a failure or a help request stay set. Failures and help
 * requests come back as an Outcome whose text ends with the usage listing built by Usage.
 */
#include "flag/flag.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/quote.h"

namespace tallyport::flag {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  options_.push_back({std::move(name), std::move(def), std::move(usage), p});
}

// Names match exactly and case-sensitively. If a name is registered twice, the first registration
// is the one found.
FlagSet::StringOption* FlagSet::Find(std::string_view name) {
  for (StringOption& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const StringOption*> sorted;
  // Only pointers are sorted, so options_ keeps its registration order.
  for (const StringOption& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const StringOption* a, const StringOption* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const StringOption* o : sorted) {
    out += "  -" + o->name + " string\n    \t";
    for (char c : o->usage) {
      out.push_back(c);
      // Every line feed in the usage text is followed by the same indentation, so continuation
      // lines line up.
      if (c == '\n') out += "    \t";
    }
    if (!o->def.empty()) {
      out += " (default ";
      base::AppendQuoted(out, o->def);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Fail(std::string message) const {
  return {false, 2, std::move(message) + "\n" + Usage()};
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Covers "" and "-"; neither is consumed, and both end parsing.
    if (arg.size() < 2 || arg[0] != '-') break;  // a value, "" or a lone "-"
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // "---x" leaves the name "-x" and "-=x" leaves "=x"; both are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);

    std::string_view value;
    bool has_value = false;
    // The search starts at 1 because a leading "=" was rejected above. Splitting at the first "="
    // turns "config_path=a=b.toml" into the name "config_path" and the value "a=b.toml".
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    StringOption* option = Find(name);
    if (option == nullptr) {
      // Help applies only when no option has that name. It ends parsing with status 0, even if
      // later arguments are bad.
      if (name == "h" || name == "help") return {false, 0, Usage()};
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as the value even when it starts with a hyphen: "-config_path
      // -x" sets "-x".
      value = args[++i];
    }
    option->target->assign(value);
  }
  return {true, 0, ""};
}

}  // namespace tallyport::flag
