/*
 * Checks Decode and DecodeFile against whole error texts, so any change to the wording, line
 * counting or last-key naming in the decoder shows up here. Each test builds bindings over local
 * variables and compares what was written, or the error text, after decoding a literal document.
 * StringKeys supplies three string bindings that the type-mismatch, syntax and file tests share.
 * The file test makes a temporary directory of its own and removes it at the end.
 */
#include "toml/decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tallyport::toml {
namespace {

// Three string keys, as a record with text settings binds them.
struct StringKeys {
  // This non-empty default lets FileErrors show that a failed open or read writes nothing to the
  // binding.
  std::string bind_addr = ":8000";
  std::string database_url = "host=localhost";
  std::string session_key;
  // The bindings point at this object's own fields, so a copy of a StringKeys would still write to
  // the original's strings.
  const Binding bindings[3] = {
      {"bind_addr", &bind_addr}, {"database_url", &database_url}, {"session_key", &session_key}};
};

TEST(DecodeTest, IntegerKeys) {
  std::int64_t port = 5432;
  std::string name;
  const Binding bindings[] = {{"port", &port}, {"name", &name}};

  // "PORT" reaches port only through case folding. The integer 8_080 shows that underscores are
  // dropped, giving 8080.
  ASSERT_TRUE(Decode("PORT = 8_080\nname = 'n'\n", bindings).has_value());
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(name, "n");

  const base::Status st = Decode("\nport = '80'\n", bindings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "toml: line 2 (last key \"port\"): incompatible types: TOML value has type string; "
            "destination has type integer");
}

TEST(DecodeTest, StringArrayKeys) {
  std::vector<std::string> origins = {"*"};
  const Binding bindings[] = {{"origins", &origins}};

  ASSERT_TRUE(Decode("origins = ['https://a.example', \"b\"]\n", bindings).has_value());
  EXPECT_EQ(origins, (std::vector<std::string>{"https://a.example", "b"}));
  ASSERT_TRUE(Decode("origins = []\n", bindings).has_value());
  EXPECT_TRUE(origins.empty());

  const struct {
    std::string file;
    std::string text;
  } errors[] = {
      {"origins = 'a'\n",
       "toml: line 1 (last key \"origins\"): incompatible types: TOML value has type string; "
       "destination has type []string"},
      {"\norigins = ['a', 2]\n",
       "toml: line 2 (last key \"origins\"): incompatible types: TOML value has type int64; "
       "destination has type string"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.file);
    origins = {"kept"};
    const base::Status st = Decode(c.file, bindings);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(origins, std::vector<std::string>{"kept"});
  }
}

TEST(DecodeTest, TypeMismatches) {
  struct Case {
    std::string file;
    int line;
    std::string key;
    std::string type;
  };
  // The key is reported as spelled in the document (BIND_ADDR), and lines are counted past
  // comments and blank lines. A table header, an array of tables or a dotted key aimed at a string
  // binding reports "table" or "array" at that line.
  const Case cases[] = {
      {"bind_addr = 8000\n", 1, "bind_addr", "int64"},
      {"# c\n\nBIND_ADDR = 1.5\n", 3, "BIND_ADDR", "float64"},
      {"session_key = true\n", 1, "session_key", "bool"},
      {"session_key = 1979-05-27T07:32:00-08:00\n", 1, "session_key", "datetime"},
      {"session_key = 1979-05-27 07:32:00\n", 1, "session_key", "local datetime"},
      {"session_key = 1979-05-27\n", 1, "session_key", "local date"},
      {"session_key = 07:32:00\n", 1, "session_key", "local time"},
      {"database_url = ['a']\n", 1, "database_url", "array"},
      {"database_url = { host = 'a' }\n", 1, "database_url", "table"},
      {"x = 1\n\n[bind_addr]\nport = 1\n", 3, "bind_addr", "table"},
      {"[[bind_addr]]\n", 1, "bind_addr", "array"},
      {"\nbind_addr.port = 1\n", 2, "bind_addr", "table"},
      // The first offending key in the file is reported.
      {"session_key = 1\nbind_addr = 2\n", 1, "session_key", "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StringKeys keys;
    const base::Status st = Decode(c.file, keys.bindings);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "toml: line " + std::to_string(c.line) + " (last key \"" + c.key +
                                     "\"): incompatible types: TOML value has type " + c.type +
                                     "; destination has type string");
  }
}

TEST(DecodeTest, SyntaxErrors) {
  struct Case {
    std::string file;
    std::string want;
  };
  // The parser rejects a key repeated exactly, even in a re-opened table, so "later wins" applies
  // only to different spellings that fold to one binding. A key that is not bare, such as "a b",
  // is named quoted with its escapes.
  const Case cases[] = {
      {"bind_addr = ':1'\nbind_addr = ':2'\n",
       "toml: line 2 (last key \"bind_addr\"): Key 'bind_addr' has already been defined."},
      {"[server]\nport = 1\nport = 2\n",
       "toml: line 3 (last key \"server.port\"): Key 'server.port' has already been defined."},
      {"[server]\nport = 1\n\n[server]\n",
       "toml: line 4 (last key \"server\"): Key 'server' has already been defined."},
      {"= 1\n",
       "toml: line 1: Error while parsing root table: expected keys, tables, whitespace or "
       "comments, saw '='"},
      {"bind_addr = ':1'\nsession_key = \n",
       "toml: line 2 (last key \"session_key\"): Error while parsing key-value pair: expected "
       "value, saw '\\n'"},
      // The last key follows tables, inline tables and quoted keys, and is not
      // fooled by key-like text inside multi-line strings.
      {"[a]\nb = [1,\n  2,,]\n",
       "toml: line 3 (last key \"a.b\"): Error while parsing array: expected value or closing ']', "
       "saw comma"},
      {"x = { y = 1, z = }\n",
       "toml: line 1 (last key \"x.z\"): Error while parsing key-value pair: expected value, saw "
       "'}'"},
      {"a = [ { b = 1 }, { c = = } ]\n",
       "toml: line 1 (last key \"a.c\"): Error while parsing value: could not determine value "
       "type"},
      {"\"a b\" = 1 2\n",
       "toml: line 1 (last key \"\\\"a b\\\"\"): Error while parsing key-value pair: expected a "
       "comment or whitespace, saw '2'"},
      {"s = '''\nfake = 1\n'''\nq = @\n",
       "toml: line 4 (last key \"q\"): Error while parsing value: could not determine value type"},
      // A NUL byte within the first six bytes, as in UTF-16 text.
      {std::string("\xFF\xFE"
                   "b\0i\0",
                   6),
       "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
       "UTF-8"},
      {std::string("k = 1\0", 6),
       "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
       "UTF-8"},
  };
  // A fresh StringKeys for each case keeps writes from an earlier case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StringKeys keys;
    const base::Status st = Decode(c.file, keys.bindings);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(DecodeFileTest, FileErrors) {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
  std::string tmpl = testing::TempDir() + "decoder_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  StringKeys keys;
  base::Status st = DecodeFile(dir + "/missing.toml", keys.bindings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + dir + "/missing.toml: no such file or directory");

  // Opening a directory succeeds but reading it fails, so this error names "read" rather than
  // "open".
  st = DecodeFile(dir, keys.bindings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "read " + dir + ": is a directory");
  EXPECT_EQ(keys.bind_addr, ":8000");

  const std::string path = dir + "/x.toml";
  // The file starts with a UTF-8 byte-order mark, and decoding must still succeed and set
  // bind_addr.
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF"
                                           "bind_addr = ':1'\n";
  st = DecodeFile(path, keys.bindings);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(keys.bind_addr, ":1");
  // The file is removed first because rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tallyport::toml
