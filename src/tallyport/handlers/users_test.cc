// POST /users through the server, on an in-memory store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tallyport/handler_test_support.h"

namespace tallyport::handler_test {
namespace {

using UsersTest = HandlerTest;

// Each case runs on a server and store of its own, holding the users of
// `registered`.
TEST_F(UsersTest, RegistrationReplies) {
  // registered lists emails put in the store before the request, and body is sent verbatim. status
  // and reply are the expected outcome; reply omits the trailing newline that the check adds.
  struct Case {
    std::vector<std::string> registered;
    std::string body;
    int status;
    std::string reply;
  };
  // This password is nine characters, inside the 6 to 100 length range the validation error below
  // reports.
  const std::string ok_pw = R"("password":"secret-pw")";
  const Case cases[] = {
      {{},
       R"({"email":"a@example.com",)" + ok_pw + "}",
       201,
       R"({"id":1,"email":"a@example.com"})"},
      {{"a@example.com"},
       R"({"email":"a@example.com",)" + ok_pw + "}",
       422,
       R"x({"error":"ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE 23505)"})x"},
      {{}, "", 400, R"({"error":"EOF"})"},
      {{}, "{", 400, R"({"error":"unexpected EOF"})"},
      {{}, "x", 400, R"({"error":"invalid character 'x' looking for beginning of value"})"},
      {{}, "<", 400, R"({"error":"invalid character '\u003c' looking for beginning of value"})"},
      {{}, "{}", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {{}, "null", 422, R"({"error":"email: cannot be blank; password: cannot be blank."})"},
      {{},
       R"({"email":"b@example.com","password":"12345"})",
       422,
       R"({"error":"password: the length must be between 6 and 100."})"},
      {{},
       R"({"email":"b@example","password":"123456"})",
       422,
       R"({"error":"email: must be a valid email address."})"},
      {{},
       R"({"email":"b@example.com","password":")" + std::string(73, 'p') + R"("})",
       422,
       R"({"error":"bcrypt: password length exceeds 72 bytes"})"},
      {{"a@example.com"},
       R"({"EMAIL":"C@Example.com","PASSWORD":"123456","id":99} trailing <junk>)",
       201,
       R"({"id":2,"email":"C@Example.com"})"},
  };
  // Each case gets fresh server parts, so ids start at 1 and pre-registered users do not carry
  // over. SCOPED_TRACE tags any failure with the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServerParts parts;
    parts.Build("test-session-key");
    // Pre-registered users go straight into the repository, skipping the handler and its
    // validation.
    for (const std::string& email : c.registered) parts.store_.repo.Add(email, "secret-pw", 4);
    Reply r = Serve(*parts.srv_, "POST", "/users", c.body);
    EXPECT_EQ(r.status, c.status);
    // Every body, success or error, is the JSON followed by a newline.
    EXPECT_EQ(r.body, c.reply + "\n");
    // The connection adds the default Content-Type and the Content-Length
    // (RepliesAreFramedOnTheWire).
    EXPECT_FALSE(r.Header("Content-Type").has_value());
    // Each reply carries a 36-character X-Request-Id whatever its status, and registration never
    // sets a session cookie.
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
}

// The configured password policy refuses before the store is called; unset,
// the same bodies register.
TEST_F(UsersTest, RegistrationUnderPasswordPolicy) {
  // These policies run from none, to rejecting common passwords, to that plus a minimum length of
  // 8.
  const model::PasswordPolicy kUnset{};
  const model::PasswordPolicy kCommon{.reject_common = true};
  const model::PasswordPolicy kMin8Common{.min_length = 8, .reject_common = true};
  const std::string kCommonText = R"({"error":"password: must not be a commonly used password."})";
  // Every case uses a fresh store, so a successful registration is always id 1 and echoes the
  // email as given.
  const std::string kCreated = R"({"id":1,"email":"Alice.Smith@example.com"})";
  struct Case {
    model::PasswordPolicy policy;
    std::string email, password;
    int status;
    std::string reply;
  };
  // Under the unset policy "123456" and "alice.smith" both register. Under kCommon these, the
  // email's local part in any case, and the whole email are all refused. An invalid email and a
  // common password are reported together in one message. Under kMin8Common a short password
  // reports only the length error, and "12345678" passes length but is common.
  const Case cases[] = {
      {kUnset, "Alice.Smith@example.com", "123456", 201, kCreated},
      {kUnset, "Alice.Smith@example.com", "alice.smith", 201, kCreated},
      {kCommon, "Alice.Smith@example.com", "123456", 422, kCommonText},
      {kCommon, "Alice.Smith@example.com", "ALICE.SMITH", 422, kCommonText},
      {kCommon, "Alice.Smith@example.com", "alice.smith@EXAMPLE.com", 422, kCommonText},
      {kCommon, "Alice.Smith@example", "Password1", 422,
       R"({"error":"email: must be a valid email address; password: must not be a commonly used password."})"},
      {kMin8Common, "Alice.Smith@example.com", "123456", 422,
       R"({"error":"password: the length must be between 8 and 100."})"},
      {kMin8Common, "Alice.Smith@example.com", "12345678", 422, kCommonText},
      {kMin8Common, "Alice.Smith@example.com", "tallow-83-quince", 201, kCreated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " as " + c.email);
    ServerParts parts;
    parts.Build("test-session-key", {}, RouteOptions{.password_policy = c.policy});
    Reply r = Serve(*parts.srv_, "POST", "/users",
                    R"({"email":")" + c.email + R"(","password":")" + c.password + R"("})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    // Calls lists the repository calls made, so a refused case must leave it empty. This proves
    // the policy refuses before the store is reached.
    EXPECT_EQ(parts.store_.repo.Calls(),
              c.status == 201 ? std::vector<std::string>{"Create"} : std::vector<std::string>{});
  }
}

TEST_F(UsersTest, RegistrationWithDatabaseDownIs422WithItsText) {
  // Uses the fixture's shared store, failing its first repository call with a connection error.
  // The handler passes any store error on as 422 with the store's text, just like a duplicate
  // email.
  store_.repo.FailCalls({1});
  Reply r = Do("POST", "/users", R"({"email":"a@example.com","password":"secret-pw"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"error\":\"failed to connect to `host=db user=u database=d`: dial error\"}\n");
}

}  // namespace
}  // namespace tallyport::handler_test
