/*
 * Table tests for the URL helpers, plus an exhaustive check that IsCleanPath agrees with CleanPath
 * on short paths. Each loop wraps its check in SCOPED_TRACE so that a failure names its input.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyport::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The cases cover repeated slashes, '.' and '..' both mid-path and at the root, names that only
  // start with dots, "*", a backslash treated as an ordinary byte, and input without a leading
  // slash.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/users", "/users"},
      {"/users/", "/users/"},
      {"//users", "/users"},
      {"///a//b///", "/a/b/"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/users/../sessions", "/sessions"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/../", "/"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.b", "/a/.b"},
      {"//private//whoami", "/private/whoami"},
      {"*", "/*"},
      {"a/b", "/a/b"},
      {"/\\evil.com", "/\\evil.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// The router skips CleanPath when IsCleanPath holds, so the two must agree
// on every path: all of them up to 7 bytes made of '/', '.' and 'a'.
TEST(CleanPathTest, IsCleanPathAgreesWithCleanPath) {
  constexpr std::string_view kBytes = "/.a";
  std::vector<std::string> paths = {""};
  // Each pass appends every byte of kBytes to each path of the previous length, held in [begin,
  // end), so the pass with length = n adds all 3^(n+1) paths of length n + 1.
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : kBytes) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  // The count is 1 + 3 + 9 + ... + 3^7 = 3280 paths of lengths 0 to 7.
  ASSERT_EQ(paths.size(), 3280u);
  int clean = 0;
  for (const std::string& p : paths) {
    SCOPED_TRACE("path \"" + p + "\"");
    // The expected answer comes from CleanPath itself, so this checks agreement between the two
    // functions, not either one alone.
    const bool is_clean = CleanPath(p) == p;
    EXPECT_EQ(IsCleanPath(p), is_clean);
    clean += is_clean;
  }
  // Both answers occur often: the check is not passing on one kind alone.
  EXPECT_GT(clean, 100);
  EXPECT_LT(clean, 3000);
}

TEST(EscapePathTest, KeepsOnlyPathSafeBytes) {
  EXPECT_EQ(EscapePath("/AZaz09-._~$&+,/:;=@"), "/AZaz09-._~$&+,/:;=@");
  EXPECT_EQ(EscapePath("/\\evil.com"), "/%5Cevil.com");
  EXPECT_EQ(EscapePath("/a b?c#d%e\"f'g!*()[]"), "/a%20b%3Fc%23d%25e%22f%27g%21%2A%28%29%5B%5D");
  // Bytes above 0x7F and control bytes are escaped one at a time with upper-case hex.
  EXPECT_EQ(EscapePath("/\xc3\xa9\x01\x7f"), "/%C3%A9%01%7F");
}

TEST(UnescapePathTest, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // "+" is kept as is, "%2F" decodes to a real slash, and the NUL case uses the length constructor
  // because a plain literal would end at the NUL. "%41%" fails on its trailing '%' even though
  // "%41" is valid.
  const Case cases[] = {
      {"/%75sers", "/users"},   {"/users%2F", "/users/"},
      {"/a+b%2b%2B", "/a+b++"}, {"/%00x", std::string("/\0x", 3)},
      {"/%zz", std::nullopt},   {"/%4", std::nullopt},
      {"/%", std::nullopt},     {"%41%", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapePath(c.in), c.want);
  }
}

TEST(ParseRequestTargetTest, Table) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path;
    std::string_view query;
    bool has_query;
    std::string_view prefix;
  };
  // Origin-form paths are decoded but not cleaned, so "//x//y" stays as given. A bare authority
  // yields an empty path.
  const Case cases[] = {
      {"/users", true, "/users", "", false, ""},
      {"/a%20b?x=%41&y", true, "/a b", "x=%41&y", true, ""},
      {"/users?", true, "/users", "", true, ""},
      {"//x//y", true, "//x//y", "", false, ""},
      {"*", true, "*", "", false, ""},
      {"HTTP://Example.com:80/p%2Fq?z", true, "/p/q", "z", true, "http://Example.com:80"},
      {"http://example.com", true, "", "", false, "http://example.com"},
      {"http://example.com?a", true, "", "a", true, "http://example.com"},
      {"users", false, "", "", false, ""},
      {"example.com:443", false, "", "", false, ""},
      {"mailto:x@y", false, "", "", false, ""},
      {"/bad%zz?q", false, "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    ASSERT_EQ(ParseRequestTarget(c.target, req), c.ok);
    // Fields are not compared on failure, since a false return can leave the query fields set.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.raw_query, c.query);
    EXPECT_EQ(req.has_query, c.has_query);
    EXPECT_EQ(req.absolute_prefix, c.prefix);
  }
}

}  // namespace
}  // namespace tallyport::http
