// The version-2.0 pool summary routes: who may write the summary, and what is read back; and
// amounts in request bodies read exactly.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/exact_json.h"
#include "api/v2/stake.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "http/server.h"

namespace keelbox::api {
namespace {

constexpr const char* kRegister = "/v2/miner/register";

class StakeRoutesTest : public fakes::ApiServerFixture {
 protected:
  void Serve(std::vector<std::string> trusted) {
    env_.trusted_internal = std::move(trusted);
    stake_ = std::make_unique<v2::Stake>(*db_);
    StartServing([this](http::Server& s) { stake_->RegisterRoutes(s.Routes()); });
  }
  nlohmann::json Post(const std::vector<std::string>& headers, const std::string& body) {
    return nlohmann::json::parse(client_->Call("POST", kRegister, headers, body).body);
  }
  std::unique_ptr<v2::Stake> stake_;
};

TEST_F(StakeRoutesTest, OutsideCallersWriteNothing) {
  Serve({"10.0.0.0/8"});  // the test client's 127.0.0.1 is not trusted
  const std::string body =
      R"({"space":"300","miner_pool_expire":"2030-01-01","update_stack":true})";
  for (const auto& headers :
       {std::vector<std::string>{}, std::vector<std::string>{"inner: true"}}) {
    const auto answer = Post(headers, body);
    EXPECT_EQ(answer["code"], 400);
    EXPECT_EQ(answer["message"], "token must exist");
  }
  EXPECT_EQ(Post({"Authorization: Bearer forged"}, body)["code"], 420);
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 0);
}

TEST_F(StakeRoutesTest, TrustedInternalCallerRecordsTheSummary) {
  Serve({"127.0.0.0/8"});
  const auto answer = Post({"inner: true", "Content-Type: application/json"},
                           R"({"space":300,"miner_pool_expire":"2030-01-01","update_stack":true})");
  EXPECT_EQ(answer["result"], "Miner stake registered successfully");
  EXPECT_EQ(Post({"inner: true"}, "{")["message"], "The parameter is incorrect");
  // A body that is JSON but not an object is refused by the binding, not by a fault of the
  // exact-number reader.
  for (const char* body : {R"([{"space":300}])", "300", R"("300")", "true"}) {
    EXPECT_EQ(Post({"inner: true"}, body)["message"], "The parameter is incorrect") << body;
  }

  const auto info = nlohmann::json::parse(client_->Get("/v2/miner/info").body)["result"];
  EXPECT_EQ(info["miner_pool_size"], 300);
  EXPECT_EQ(info["miner_pool_expire"], "2030-01-01");
  EXPECT_EQ(info["update_stack"], true);
}

// The summary's space counts against the disk in the space report and the share admission: a
// negative one made room that is not there.
TEST_F(StakeRoutesTest, SpaceMustBeAWholeNumberOfGb) {
  Serve({"127.0.0.0/8"});
  for (const char* space : {R"("-100000")", "-100000", R"("1.5")", "2.5", R"("ten")", R"("")",
                            "null", R"("1e3")", R"("9999999999999999")"}) {
    const std::string body = std::string(R"({"space":)") + space + R"(,"miner_pool_expire":"x"})";
    EXPECT_EQ(Post({"inner: true"}, body)["message"], "The parameter is incorrect") << space;
  }
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 0);
  EXPECT_EQ(Post({"inner: true"}, R"({"space":"0","miner_pool_expire":"x"})")["code"], 200);
}

TEST(ExactJsonTest, NumbersKeepEveryDigit) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"stake_asset":0.1})", "0.1"},
      {R"({"stake_asset":"0.30"})", "0.30"},
      {R"({"stake_asset":0.000000000000000001})", "0.000000000000000001"},
      {R"({"stake_asset":18446744073709551616.5})", "18446744073709551616.5"},
      {R"({"stake_asset":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"stake_asset":1e2})", "100"},
      {R"({"STAKE_ASSET":7})", "7"},
      {R"({"stake_asset":null,"x":{"stake_asset":5}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto parsed = nlohmann::json::parse(c.body);
    auto text = ExactTextMember(c.body, parsed, "stake_asset");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_FALSE(ExactTextMember(R"({"stake_asset":true})",
                               nlohmann::json::parse(R"({"stake_asset":true})"), "stake_asset"));
  // A body that is not an object has no members.
  for (const char* body : {R"([{"stake_asset":1}])", "[]", "5", R"("stake_asset")", "null"}) {
    auto text = ExactTextMember(body, nlohmann::json::parse(body), "stake_asset");
    ASSERT_TRUE(text.has_value()) << body << ": " << text.error().message;
    EXPECT_EQ(*text, "") << body;
  }
}

}  // namespace
}  // namespace keelbox::api
