/*
 * Table-driven tests of FlagSet with one option, config_path. Each case checks whether parsing
 * proceeds, the exit status, the standard-error text and the bound string. A second test checks
 * that Usage sorts by name, quotes defaults and indents multi-line usage text, and that parsing
 * still fills both bound strings.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyport::flag {
namespace {

// The full usage text for the one registered option. Every failure and help case expects it after
// any message line.
const std::string kUsage =
    "Usage of ./tallyport:\n"
    "  -config_path string\n"
    "    \tpath to config file (default \"configs/tallyport.toml\")\n";

TEST(FlagSetTest, ParsesCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool proceed;
    int status;
    std::string stderr_text;
    std::string path;
  };
  const std::string kDefault = "configs/tallyport.toml";
  // Cases are grouped: accepted forms, where parsing stops, help requests, and bad command lines.
  const Case cases[] = {
      {{}, true, 0, "", kDefault},
      {{"-config_path", "a.toml"}, true, 0, "", "a.toml"},
      {{"--config_path", "a.toml"}, true, 0, "", "a.toml"},
      {{"-config_path=a=b.toml"}, true, 0, "", "a=b.toml"},
      {{"--config_path=a.toml"}, true, 0, "", "a.toml"},
      {{"-config_path="}, true, 0, "", ""},
      {{"-config_path", "-x"}, true, 0, "", "-x"},
      {{"-config_path", "--"}, true, 0, "", "--"},
      {{"-config_path", "a", "--config_path=b"}, true, 0, "", "b"},
      // Parsing stops at a non-option, a lone hyphen, an empty argument, and
      // after "--".
      {{"extra", "-config_path", "x.toml"}, true, 0, "", kDefault},
      {{"-", "-config_path", "x.toml"}, true, 0, "", kDefault},
      {{"", "-config_path", "x.toml"}, true, 0, "", kDefault},
      {{"-config_path", "a", "--", "-config_path", "x", "-bogus"}, true, 0, "", "a"},
      {{"-config_path", "a", "b", "-bogus"}, true, 0, "", "a"},
      // Help.
      {{"-h"}, false, 0, kUsage, kDefault},
      {{"--help"}, false, 0, kUsage, kDefault},
      {{"-help=x"}, false, 0, kUsage, kDefault},
      {{"-config_path", "a", "-h", "-bogus"}, false, 0, kUsage, "a"},
      // Bad command lines.
      {{"-x"}, false, 2, "flag provided but not defined: -x\n" + kUsage, kDefault},
      {{"--x=1"}, false, 2, "flag provided but not defined: -x\n" + kUsage, kDefault},
      {{"-Config_path", "a"},
       false,
       2,
       "flag provided but not defined: -Config_path\n" + kUsage,
       kDefault},
      {{"-config_path"}, false, 2, "flag needs an argument: -config_path\n" + kUsage, kDefault},
      {{"-config_path", "a", "--config_path"},
       false,
       2,
       "flag needs an argument: -config_path\n" + kUsage,
       "a"},
      {{"---x"}, false, 2, "bad flag syntax: ---x\n" + kUsage, kDefault},
      {{"---"}, false, 2, "bad flag syntax: ---\n" + kUsage, kDefault},
      {{"-=x"}, false, 2, "bad flag syntax: -=x\n" + kUsage, kDefault},
      {{"--=x"}, false, 2, "bad flag syntax: --=x\n" + kUsage, kDefault},
      {{"-="}, false, 2, "bad flag syntax: -=\n" + kUsage, kDefault},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // A new FlagSet and a new string for each case, so every case starts from the default.
    FlagSet flags("./tallyport");
    std::string path;
    flags.StringVar(&path, "config_path", kDefault, "path to config file");
    const FlagSet::Outcome got = flags.Parse(c.args);
    EXPECT_EQ(got.proceed, c.proceed);
    // The exit status is compared only when parsing does not proceed, the only case in which the
    // header gives it a meaning.
    if (!c.proceed) {
      EXPECT_EQ(got.exit_status, c.status);
    }
    EXPECT_EQ(got.stderr_text, c.stderr_text);
    // The bound string is checked in failing cases too. Values set before the failure remain:
    // "-config_path a --config_path" leaves "a".
    EXPECT_EQ(path, c.path);
  }
}

TEST(FlagSetTest, UsageListsOptionsByNameWithQuotedDefaults) {
  FlagSet flags("prog");
  std::string b, a;
  // "beta" is registered before "alpha", so the expected order shows that Usage sorts by name. Its
  // empty default leaves out the "(default ...)" part.
  flags.StringVar(&b, "beta", "", "first line\nsecond line");
  // The default holds a quote, a tab, a backslash, a non-ASCII letter and a 0x01 byte. The
  // expected text escapes all but the letter, which passes through unchanged.
  flags.StringVar(&a, "alpha", "say \"hi\"\t\\ \u00e9\x01", "greeting");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -alpha string\n"
            "    \tgreeting (default \"say \\\"hi\\\"\\t\\\\ \u00e9\\x01\")\n"
            "  -beta string\n"
            "    \tfirst line\n"
            "    \tsecond line\n");
  // Parsing after Usage shows that the bindings still work and that the two value forms can be
  // mixed.
  const std::vector<std::string> args = {"-beta", "x", "-alpha=y"};
  EXPECT_TRUE(flags.Parse(args).proceed);
  EXPECT_EQ(a, "y");
  EXPECT_EQ(b, "x");
}

}  // namespace
}  // namespace tallyport::flag
