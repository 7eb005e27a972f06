#include "lib/acme/client.h"

#include <gtest/gtest.h>

#include <deque>

namespace acme {
namespace {

constexpr std::string_view directory_json =
    R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",)"
    R"("meta":{"termsOfService":"https://ca/tos"}})";

// Answers calls from a script, in order, and records them.
class ScriptedCa final : public Transport {
 public:
  std::deque<HttpAnswer> script;
  std::vector<std::string> calls;  // "METHOD url"

  base::Result<HttpAnswer> get(const std::string& url) override { return next("GET " + url); }
  base::Result<HttpAnswer> head(const std::string& url) override { return next("HEAD " + url); }
  base::Result<HttpAnswer> post(const std::string& url, const std::string&) override { return next("POST " + url); }

 private:
  base::Result<HttpAnswer> next(std::string call) {
    calls.push_back(std::move(call));
    if (script.empty()) return base::make_error(std::errc::io_error, "acme: no answer");
    HttpAnswer a = std::move(script.front());
    script.pop_front();
    return a;
  }
};

HttpAnswer json_answer(int status, std::string body, std::string nonce = "n") {
  HttpAnswer a;
  a.status = status;
  a.content_type = status >= 400 ? "application/problem+json" : "application/json";
  a.body = std::move(body);
  a.replay_nonce = std::move(nonce);
  return a;
}

struct Fixture : ::testing::Test {
  ScriptedCa ca;
  EcKey key = *EcKey::generate();
  Client client{ca, key, "https://ca/dir"};
};

TEST_F(Fixture, RetriesBadNonceWithTheNonceOfTheRefusal) {
  ca.script = {json_answer(200, std::string(directory_json), ""), json_answer(200, "", "n1"),
               json_answer(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})", "n2"),
               json_answer(201, "{}", "n3")};
  ca.script.back().location = "https://ca/acct/7";
  ASSERT_TRUE(client.load_directory());
  EXPECT_EQ(client.directory().terms_of_service, "https://ca/tos");
  EXPECT_TRUE(client.directory().renewal_info.empty());
  ASSERT_TRUE(client.register_account("ops@example.com"));
  EXPECT_EQ(client.account_url(), "https://ca/acct/7");
  EXPECT_EQ(ca.calls, (std::vector<std::string>{"GET https://ca/dir", "HEAD https://ca/nonce", "POST https://ca/acct",
                                                "POST https://ca/acct"}));
}

TEST_F(Fixture, FailuresNameTheUrlAndTheProblem) {
  const std::string bad_nonce_body = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"no"})";
  const struct {
    const char* name;
    std::deque<HttpAnswer> answers;  // after the directory
    std::string want;
  } cases[] = {
      {"problem document",
       {json_answer(200, ""),
        json_answer(403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no terms"})")},
       "acme: https://ca/acct: 403 urn:ietf:params:acme:error:unauthorized: no terms"},
      {"badNonce without end",
       {json_answer(200, ""), json_answer(400, bad_nonce_body), json_answer(400, bad_nonce_body),
        json_answer(400, bad_nonce_body), json_answer(400, bad_nonce_body), json_answer(400, bad_nonce_body)},
       "acme: https://ca/acct: 400 urn:ietf:params:acme:error:badNonce: no"},
      {"error without document",
       {json_answer(200, ""), json_answer(500, "<html>oops</html>")},
       "acme: https://ca/acct: HTTP 500 without a problem document"},
      {"no nonce", {json_answer(200, "", "")}, "acme: https://ca/nonce: no Replay-Nonce in the answer"},
      {"account without location",
       {json_answer(200, ""), json_answer(201, "{}")},
       "acme: https://ca/acct: no Location for the account"},
  };
  for (const auto& c : cases) {
    ScriptedCa fresh;
    Client k(fresh, key, "https://ca/dir");
    fresh.script = c.answers;
    fresh.script.push_front(json_answer(200, std::string(directory_json), ""));
    ASSERT_TRUE(k.load_directory()) << c.name;
    auto r = k.register_account("");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST_F(Fixture, RefusesADirectoryThatIsNotJson) {
  for (std::string body : {"<html>a proxy's page</html>", "[1,2]", R"({"newNonce":"x"})"}) {
    ScriptedCa fresh;
    Client k(fresh, key, "https://ca/dir");
    fresh.script = {json_answer(200, body)};
    auto r = k.load_directory();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message.rfind("acme: https://ca/dir: ", 0), 0u) << r.error().message;
  }
}

TEST_F(Fixture, ReadsOrdersAndAuthorizations) {
  ca.script = {
      json_answer(200, std::string(directory_json), "n0"),
      json_answer(
          201,
          R"({"status":"pending","finalize":"https://ca/fin","authorizations":["https://ca/a1","https://ca/a2"]})"),
      json_answer(200, R"({"status":"invalid","identifier":{"type":"dns","value":"a.example"},"challenges":[)"
                       R"({"type":"http-01","url":"https://ca/c1","token":"tok","status":"invalid",)"
                       R"("error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})")};
  ca.script[1].location = "https://ca/order/1";
  ASSERT_TRUE(client.load_directory());
  auto order = client.new_order({"a.example", "b.example"});
  ASSERT_TRUE(order);
  EXPECT_EQ(order->url, "https://ca/order/1");
  EXPECT_EQ(order->authorizations, (std::vector<std::string>{"https://ca/a1", "https://ca/a2"}));
  auto a = client.authorization("https://ca/a1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->domain, "a.example");
  ASSERT_EQ(a->challenges.size(), 1u);
  EXPECT_EQ(a->challenges[0].token, "tok");
  EXPECT_EQ(a->error, "urn:ietf:params:acme:error:connection: refused");
  EXPECT_EQ(client.key_authorization("tok"), "tok." + key.thumbprint());
}

TEST(RetryAfter, ReadsSecondsAndDates) {
  const std::int64_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    std::string_view in;
    long long want;
  } cases[] = {{"", 0},
               {"120", 120},
               {"0", 0},
               {"-5", 0},
               {"soon", 0},
               {"Tue, 14 Nov 2023 22:14:20 GMT", 60},
               {"Tue, 14 Nov 2023 22:00:00 GMT", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.in, now).count(), c.want) << c.in;
}

}  // namespace
}  // namespace acme
