// A small command-line option parser for string options.
//
// Options are written "-name value", "-name=value", or the same with two
// hyphens. Parsing stops at the first argument that does not begin with a
// hyphen, at a lone "-", and after "--" (which is consumed). "-h" and "-help"
// (unless registered) ask for the usage text.
//
// The parser never prints or exits: Parse returns what the caller should
// write to standard error and whether to go on or exit, and with which status.
// A FlagSet is not thread-safe; it is meant to be set up and used once on the
// main thread.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tallyport::flag {

class FlagSet {
 public:
  // `program` is the program path as invoked; it appears in the usage text.
  explicit FlagSet(std::string program);

  // Registers the string option `name` bound to `*p`, which is set to `def`
  // at once. `usage` is the option's line in the usage text. `p` must outlive
  // every Parse call.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);

  struct Outcome {
    bool proceed;             // true: parsing succeeded, go on
    int exit_status;          // when !proceed: 0 for a help request, 2 for a bad command line
    std::string stderr_text;  // to write to standard error (empty when proceeding)
  };

  // Parses `args`, the arguments after the program name, setting the bound
  // strings as options appear (the last occurrence wins). Failures:
  //   unknown option         "flag provided but not defined: -NAME\n" + usage, 2
  //   option without a value "flag needs an argument: -NAME\n" + usage, 2
  //   "---x", "-=x", "--=x"  "bad flag syntax: ARG\n" + usage, 2
  //   -h, -help (any form)   usage, 0
  Outcome Parse(std::span<const std::string> args);

  // "Usage of PROGRAM:\n" followed, for each option in name order, by
  // "  -NAME string\n    \tUSAGE (default \"DEF\")\n". The default is quoted
  // with escapes and left out when empty; line feeds in USAGE are followed by
  // the same indentation.
  std::string Usage() const;

 private:
  struct StringOption {
    std::string name;
    std::string def;
    std::string usage;
    std::string* target;
  };

  StringOption* Find(std::string_view name);
  Outcome Fail(std::string message) const;

  std::string program_;
  std::vector<StringOption> options_;
};

}  // namespace tallyport::flag
