/*
 * Tests that Error is compared by origin rather than by text and keeps its text and code, and that
 * Result and Status still behave as std::expected. The static_asserts fail the build, not a test
 * run, as soon as one of those types stops converting or moving as std::expected does.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>

namespace tallyport::base {
namespace {

// Result and Status must stay std::expected to their callers, so that every
// form of returning and reading one keeps working.
static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_base_of_v<std::expected<void, Error>, Status>);
static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_convertible_v<std::unexpected<Error>, Status>);
// Holds because moving an Error moves only its shared_ptr, and that move does not throw.
static_assert(std::is_nothrow_move_constructible_v<Result<std::string>>);

TEST(ErrorTest, IdentityNotText) {
  Error a("record not found");
  Error b("record not found");
  // A copy shares the payload pointer, so it is the same error; b was made separately, so it is a
  // different error even though its text is equal.
  Error a2 = a;
  EXPECT_TRUE(a.Is(a2));
  EXPECT_FALSE(a.Is(b));
  EXPECT_EQ(a.Text(), b.Text());
}

TEST(ErrorTest, KeepsTextAndCode) {
  struct Case {
    std::string name;
    Error error;
    std::string text;
    std::string code;
  };
  // Empty text still makes a distinct error, and an Error made from text alone reports an empty
  // code.
  const Case cases[] = {
      {"text only", Error("closed pool"), "closed pool", ""},
      {"text and code", Error("ERROR: duplicate key (SQLSTATE 23505)", "23505"),
       "ERROR: duplicate key (SQLSTATE 23505)", "23505"},
      {"empty text", Error(""), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(c.error.Code(), c.code);
  }
}

Result<std::string> Echo(bool ok, const Error& err) {
  // std::unexpected copies err and shares its payload, so the caller's Is(err) check on the result
  // holds.
  if (!ok) return std::unexpected(err);
  return "value";
}

Status Check(int n) {
  if (n < 0) return Fail("negative", "22003");
  if (n == 0) return Fail("zero");
  return {};
}

TEST(ResultTest, CarriesTheValueOrTheSameError) {
  const Error err("lookup failed");
  const Result<std::string> good = Echo(true, err);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);

  const Result<std::string> bad = Echo(false, err);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(err));
  EXPECT_EQ(bad.error().Text(), "lookup failed");
}

TEST(StatusTest, SuccessOrFreshError) {
  struct Case {
    int n;
    bool ok;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {1, true, "", ""},
      {0, false, "zero", ""},
      {-1, false, "negative", "22003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const Status st = Check(c.n);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(st.error().Code(), c.code);
  }
  // Each call to Check runs Fail, which builds a new Error, so two failures with the same text and
  // no code are still different errors.
  EXPECT_FALSE(Check(0).error().Is(Check(0).error()));
}

}  // namespace
}  // namespace tallyport::base
