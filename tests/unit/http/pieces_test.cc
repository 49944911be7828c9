// The parts of the HTTP frame that need no network: envelope, router, request, validator rules,
// binding, the token header and the trusted-internal list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/auth.h"
#include "http/bind.h"
#include "http/json.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/validator.h"

namespace keelbox::http {
namespace {

// ---- envelope ----

TEST(EnvelopeTest, KeysInOrderAndCodes) {
  struct Case {
    Response resp;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Success("pong success"),
       R"({"code":200,"message":"Response success","result":"pong success"})"},
      {Success(JsonText{R"({"a":1})"}),
       R"({"code":200,"message":"Response success","result":{"a":1}})"},
      {Fail("Parameter error "), R"({"code":400,"message":"Parameter error ","result":null})"},
      {AuthFail("token parsing error", 420),
       R"({"code":420,"message":"token parsing error","result":null})"},
      {TokenFail("token must exist"), R"({"code":420,"message":"token must exist","result":null})"},
  };
  for (const auto& c : cases) {
    // Failures also travel with HTTP status 200; the outcome is the "code" inside the body.
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(c.resp.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(c.resp.body, c.body);
  }
}

TEST(EnvelopeTest, JsonResultsFromNlohmannKeepOrder) {
  // ordered_json keeps the order of insertion, so "zeta" stays before "alpha". A plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json result = {{"zeta", 1}, {"alpha", "é"}};
  EXPECT_EQ(Success(result).body,
            R"({"code":200,"message":"Response success","result":{"zeta":1,"alpha":"é"}})");
  EXPECT_EQ(Success(int64_t{7}).body, R"({"code":200,"message":"Response success","result":7})");
  EXPECT_EQ(Success(std::vector<std::string>{"a", "b"}).body,
            R"({"code":200,"message":"Response success","result":["a","b"]})");
}

TEST(EnvelopeTest, EscapesControlHtmlAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"héllo 日本 😀", "\"héllo 日本 😀\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe6\x97", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", R"("sep \u2028 \u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends to the string and adds the quotes itself, so starting from an empty string gives the
    // whole JSON text.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Results built with nlohmann follow the same rule, in values and in keys.
    EXPECT_EQ(ToJsonText(nlohmann::json(c.in)).text, c.out) << c.in;
    // Uses the same text as key and as value, so both must come out escaped alike.
    EXPECT_EQ(ToJsonText(nlohmann::ordered_json{{c.in, c.in}}).text,
              "{" + c.out + ":" + c.out + "}")
        << c.in;
  }
}

TEST(EnvelopeTest, NlohmannResultsKeepTheirOtherValues) {
  // Everything but texts is written as nlohmann writes it.
  const nlohmann::json sorted = {
      {"z", nullptr},
      {"b", {true, false, -7, std::numeric_limits<int64_t>::min()}},
      {"u", std::numeric_limits<uint64_t>::max()},
      {"f", {1.0, 0.1, -2.5e-7, 1e300, std::nan("")}},
      {"nested", {{"empty", nlohmann::json::object()}, {"list", nlohmann::json::array()}}},
  };
  // The extremes of both 64-bit types must not pass through a double, which would round them.
  // dump() writes NaN as null, and that is expected here too.
  EXPECT_EQ(ToJsonText(sorted).text, sorted.dump());
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", {{"y", 2}, {"b", 3.25}}}};
  EXPECT_EQ(ToJsonText(ordered).text, R"({"z":1,"a":{"y":2,"b":3.25}})");
  // Comparing with a literal and with dump() checks both the order of the nested keys and the
  // agreement with nlohmann.
  EXPECT_EQ(ToJsonText(ordered).text, ordered.dump());
}

TEST(EnvelopeTest, RawEmptyAndNotFound) {
  auto raw = Raw("application/zip", "PK", {{"Content-Disposition", "attachment; filename=l.zip"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "application/zip");
  EXPECT_EQ(raw.body, "PK");
  ASSERT_EQ(raw.headers.size(), 1u);
  EXPECT_EQ(EmptyResponse(400).status, 400);
  EXPECT_TRUE(EmptyResponse(400).body.empty());
  EXPECT_EQ(NotFound().status, 404);
  // The body for an unknown path is plain text, not the JSON envelope.
  EXPECT_EQ(NotFound().body, "404 page not found");
}

// ---- router ----

Handler Named(std::string name) {
  // The name is captured by value, so the handler can outlive the argument.
  return [name](Request&) { return Success(name); };
}

std::string Hit(const Router& r, Method m, std::string_view path, StringPairs* params = nullptr) {
  // Match needs somewhere to put the parameters, so callers that do not ask for them get a local
  // list that is thrown away.
  StringPairs local;
  const Route* route = r.Match(m, path, params ? params : &local);
  // Returns the registered pattern and not the requested path, so a test sees which route won; "-"
  // stands for no match.
  return route ? route->path : "-";
}

TEST(RouterTest, FixedSegmentWinsWhateverTheOrder) {
  Router r;
  auto account = r.Group("/v1/account");
  // Registered before "/info" on purpose: if the first registration won, a request for "info"
  // would end up here with "info" as the id.
  account.Add(Method::kGet, "/:id", Auth::kUser, Named("by id"));
  account.Add(Method::kGet, "/info", Auth::kUser, Named("info"));
  // An empty path registers the group's own path without a slash at the end. "/v1/account/" is
  // therefore a different path and matches nothing.
  account.Add(Method::kGet, "", Auth::kUser, Named("page"));
  account.Add(Method::kPut, "/modifyPassword/:id", Auth::kUser, Named("modify"));
  account.Add(Method::kPut, "/:id", Auth::kUser, Named("put by id"));
  ASSERT_TRUE(r.Check().has_value());
  EXPECT_EQ(r.size(), 5u);

  struct Case {
    Method m;
    std::string path;
    std::string route;
    std::string id;
  };
  const std::vector<Case> cases = {
      {Method::kGet, "/v1/account/info", "/v1/account/info", ""},
      {Method::kGet, "/v1/account/42", "/v1/account/:id", "42"},
      {Method::kGet, "/v1/account", "/v1/account", ""},
      {Method::kGet, "/v1/account/", "-", ""},
      {Method::kGet, "/v1/account/42/x", "-", ""},
      {Method::kPut, "/v1/account/modifyPassword/7", "/v1/account/modifyPassword/:id", "7"},
      // The fixed branch leads nowhere for PUT: the parameter branch takes the segment.
      {Method::kPut, "/v1/account/modifyPassword", "/v1/account/:id", "modifyPassword"},
      {Method::kPost, "/v1/account/info", "-", ""},
      {Method::kDelete, "/v1/account/1", "-", ""},
      {Method::kGet, "v1/account", "-", ""},
      {Method::kGet, "", "-", ""},
  };
  for (const auto& c : cases) {
    StringPairs params;
    EXPECT_EQ(Hit(r, c.m, c.path, &params), c.route) << MethodName(c.m) << " " << c.path;
    if (!c.id.empty()) {
      // Exactly one parameter is allowed. In the "modifyPassword" case the router first tries the
      // fixed branch, and nothing from that attempt may stay in the list.
      ASSERT_EQ(params.size(), 1u) << c.path;
      EXPECT_EQ(params[0], (std::pair<std::string, std::string>("id", c.id)));
    } else if (c.route != "-" && c.route.find(':') == std::string::npos) {
      EXPECT_TRUE(params.empty()) << c.path;
    }
  }
}

TEST(RouterTest, RegistrationErrorsAreKept) {
  struct Case {
    std::string first;
    std::string second;
  };
  // In order: the same route twice, two parameter names at the same position, a path without its
  // leading slash, and a parameter without a name.
  const std::vector<Case> cases = {
      {"/v1/ping", "/v1/ping"},
      {"/v1/a/:id", "/v1/a/:name"},
      {"/v1/a", "v1/b"},
      {"/v1/a", "/v1/:"},
  };
  for (const auto& c : cases) {
    Router r;
    r.Add(Method::kGet, c.first, Auth::kNone, Named("1"));
    r.Add(Method::kGet, c.second, Auth::kNone, Named("2"));
    // Errors are not reported by Add but kept until Check, so a faulty route table can be refused
    // as a whole before it serves requests.
    auto st = r.Check();
    ASSERT_FALSE(st.has_value()) << c.second;
    // The message must contain the second path, so the reader learns which registration to
    // correct.
    EXPECT_NE(st.error().message.find(c.second), std::string::npos) << st.error().message;
  }
  Router r;
  // A route with an empty handler is an error too, since calling an empty std::function would
  // throw.
  r.Add(Method::kGet, "/v1/x", Auth::kNone, Handler());
  EXPECT_FALSE(r.Check().has_value());
}

TEST(RouterTest, JoinPaths) {
  EXPECT_EQ(JoinPaths("/v1", "/ping"), "/v1/ping");
  // Whatever slashes the two parts bring, exactly one joins them. A slash at the end of the second
  // part is kept, and an empty second part adds nothing.
  EXPECT_EQ(JoinPaths("/v1/", "ping"), "/v1/ping");
  EXPECT_EQ(JoinPaths("/v1/", "/ping"), "/v1/ping");
  EXPECT_EQ(JoinPaths("/v1", "ping/"), "/v1/ping/");
  EXPECT_EQ(JoinPaths("/v1/account", ""), "/v1/account");
  Router r;
  // Groups can be nested, and a prefix without a slash, "hc", is joined like any other.
  r.Group("/v2").Group("hc").Add(Method::kGet, "/info", Auth::kCloud, Named("hc"));
  EXPECT_EQ(Hit(r, Method::kGet, "/v2/hc/info"), "/v2/hc/info");
}

// ---- request ----

TEST(RequestTest, PathQueryHeadersAndContext) {
  Request req(Request::Init{.method = Method::kGet,
                            .uri = "/v1/a%20b/c?x=1&y=a+b%26&x=2&flag&=v#frag",
                            .headers = {{"Content-Type", "application/json"}, {"INNER", "true"}},
                            .body = "{}",
                            .peer_address = "127.0.0.1"});
  EXPECT_EQ(req.method_name(), "GET");
  // path() is decoded and has no query, while uri() keeps the text as received, fragment included.
  EXPECT_EQ(req.path(), "/v1/a b/c");
  EXPECT_EQ(req.uri(), "/v1/a%20b/c?x=1&y=a+b%26&x=2&flag&=v#frag");
  EXPECT_EQ(req.raw_query(), "x=1&y=a+b%26&x=2&flag&=v");
  // With a repeated name the first value wins: x is 1, not 2. query() still holds both pairs.
  EXPECT_EQ(req.Query("x"), std::optional<std::string_view>("1"));
  // The query is split at "&" before it is decoded, so the escaped %26 becomes part of the value
  // and does not end it. A plus sign reads as a space.
  EXPECT_EQ(req.Query("y"), std::optional<std::string_view>("a b&"));
  // A name without "=" is present with an empty value, unlike a missing name, which gives nullopt.
  EXPECT_EQ(req.Query("flag"), std::optional<std::string_view>(""));
  EXPECT_EQ(req.Query("none"), std::nullopt);
  // The five are x, y, the second x, flag, and the pair with an empty name and the value "v".
  EXPECT_EQ(req.query().size(), 5u);
  EXPECT_EQ(req.Header("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(req.Header("Inner"), std::optional<std::string_view>("true"));
  EXPECT_EQ(req.Header("Authorization"), std::nullopt);

  // An unset user id reads as 0, so callers need no separate check for a request without a user.
  EXPECT_EQ(req.UserId(), 0);
  req.Set(kCtxUserId, int64_t{12});
  req.Set(kCtxUserName, std::string("alice"));
  // Setting a key again replaces its value, so the second name is the one read back.
  req.Set(kCtxUserName, std::string("bob"));
  EXPECT_EQ(req.UserId(), 12);
  EXPECT_EQ(req.UserName(), "bob");
  // The typed getters do not convert: asking for a number where a text is stored gives nullopt,
  // and the reverse does too.
  EXPECT_EQ(req.Int(kCtxUserName), std::nullopt);
  EXPECT_EQ(req.Text(kCtxUserId), std::nullopt);
  EXPECT_EQ(req.DeviceId(), "");
}

TEST(RequestTest, MalformedEscapesStay) {
  // "%2/" and "%zz" are no valid escapes and pass through unchanged, while "%41" becomes "A". In a
  // path the plus sign stays a plus; in a query it becomes a space.
  EXPECT_EQ(PathUnescape("/a%2/b%zz%41+"), "/a%2/b%zzA+");
  EXPECT_EQ(QueryUnescape("a+b%2"), "a b%2");
}

TEST(RequestTest, RequestLogFieldHasAnEmptyBodySlot) {
  Request req(Request::Init{.method = Method::kPost,
                            .uri = "/v1/account/login?x=1",
                            .headers = {{"Authorization", "Bearer secret-token"}},
                            .body = R"({"password":"hunter2"})",
                            .peer_address = "10.1.2.3"});
  // Neither the password from the body nor the Authorization header may reach the log. The URI is
  // logged with its query, so whatever a client puts there is written out.
  EXPECT_EQ(RequestLogField(200, req),
            "status_code:200,client_ip:10.1.2.3,req_method:POST,req_uri:/v1/account/login?x=1,"
            "body:");
}

// ---- named rules ----

TEST(ValidatorTest, NamedRules) {
  struct Case {
    std::string rule;
    std::string value;
    bool ok;
  };
  // For myEmail the last label takes 2 to 6 letters, so "abcdef" passes and "abcdefg" fails. Dates
  // follow the leap year rule: 2000 has a 29 February and 1900 has none. checkName takes 3 to 12
  // characters, not bytes, so twelve emoji pass although they fill 48 bytes.
  const std::vector<Case> cases = {
      {"myEmail", "a.b_c-d@example.com", true},
      {"myEmail", "x@y-z.io", true},
      {"myEmail", "x@y.abcdef", true},
      {"myEmail", "x@y.abcdefg", false},
      {"myEmail", "x@y.c", false},
      {"myEmail", "x@sub.example.com", false},  // one domain label, then the final one
      {"myEmail", "@example.com", false},
      {"myEmail", "a+b@example.com", false},
      {"myEmail", "a@b@example.com", false},
      {"myEmail", "a@.com", false},
      {"myEmail", "a@ex_ample.com", false},
      {"myEmail", "a@example.c-m", false},
      {"myEmail", "", false},
      {"date", "2024-02-29", true},
      {"date", "2000-02-29", true},
      {"date", "1900-02-29", false},
      {"date", "2023-02-29", false},
      {"date", "2023-04-30", true},
      {"date", "2023-04-31", false},
      {"date", "2023-12-31", true},
      {"date", "2023-13-01", false},
      {"date", "2023-00-10", false},
      {"date", "2023-01-00", false},
      {"date", "2023-1-01", false},
      {"date", "2023/01/01", false},
      {"date", "", false},
      {"dateTime", "2024-02-29 23:59:59", true},
      {"dateTime", "2024-02-29 00:00:00", true},
      {"dateTime", "2024-02-29 24:00:00", false},
      {"dateTime", "2024-02-29 12:60:00", false},
      {"dateTime", "2024-02-29 12:00:60", false},
      {"dateTime", "2024-02-29T12:00:00", false},
      {"dateTime", "2024-02-29  12:00:00", false},
      {"dateTime", "2023-02-29 12:00:00", false},
      {"dateTime", "2024-02-29 1:00:00", false},
      {"checkName", "abc", true},
      {"checkName", "ab", false},
      {"checkName", "abcdefghijkl", true},
      {"checkName", "abcdefghijklm", false},
      {"checkName", "日本語", true},
      {"checkName", "日本", false},
      {"checkName", "😀😀😀😀😀😀😀😀😀😀😀😀", true},
      {"checkName", "😀😀😀😀😀😀😀😀😀😀😀😀😀", false},
  };
  Validator v;
  // A new Validator does not know these rules by itself; Find returns null for a name that was not
  // registered.
  RegisterNamedRules(v);
  for (const auto& c : cases) {
    const RuleFn* fn = v.Find(c.rule);
    // Fatal, because the next line calls through the pointer.
    ASSERT_NE(fn, nullptr) << c.rule;
    EXPECT_EQ((*fn)(c.value), c.ok) << c.rule << " " << c.value;
  }
  EXPECT_EQ(v.Find("nope"), nullptr);
  // "required" is handled by the binding itself, so a custom rule may not take its name.
  EXPECT_FALSE(v.RegisterValidation("required", IsDate));
  EXPECT_TRUE(v.RegisterValidation("even", [](std::string_view s) { return s.size() % 2 == 0; }));
  EXPECT_NE(v.Find("even"), nullptr);
}

TEST(ValidatorTest, CountChars) {
  EXPECT_EQ(CountChars(""), 0u);
  EXPECT_EQ(CountChars("abc"), 3u);
  EXPECT_EQ(CountChars("héllo"), 5u);
  EXPECT_EQ(CountChars("😀"), 1u);
  // Bytes that form no valid character count as one each, so broken input still has a definite
  // length.
  EXPECT_EQ(CountChars("a\xff\xfe"), 3u);
}

// ---- binding ----

struct Dto {
  std::string username;
  std::string password;
  std::string email;
  bool is_sync = false;
  int64_t count = 0;
  double ratio = 0;
  // Optional, so a status that was never sent can be told from a status of 0.
  std::optional<int64_t> status;
  std::vector<std::string> tags;
  nlohmann::json extra;
};

const Binding<Dto>& DtoBinding() {
  // Built once on first use and never destroyed, so it stays valid until the program ends. The
  // limits depend on the field type: characters for strings, the value itself for count, and the
  // number of elements for tags.
  static const auto* b =
      new Binding<Dto>(Binding<Dto>("Dto")
                           .Field("username", &Dto::username, "required,min=3,max=10")
                           .Field("password", &Dto::password, "required,min=6,max=16")
                           .Field("email", &Dto::email, "omitempty,myEmail")
                           .Field("is_sync", &Dto::is_sync)
                           .Field("count", &Dto::count, "max=5")
                           .Field("ratio", &Dto::ratio)
                           .Field("status", &Dto::status)
                           .Field("tags", &Dto::tags, "max=2")
                           .Field("extra", &Dto::extra));
  return *b;
}

Request JsonRequest(std::string body, const Validator* v) {
  // The request keeps only the pointer to the validator, so the validator has to live as long as
  // the request. A null pointer is allowed, and one test depends on it.
  return Request(
      Request::Init{.method = Method::kPost, .uri = "/x", .body = std::move(body), .validator = v});
}

TEST(BindTest, JsonBodies) {
  Validator v;
  RegisterNamedRules(v);
  struct Case {
    std::string body;
    std::string error;  // empty: binds
  };
  // The accepted rows show what is tolerated: unknown keys, other letter case in keys, text after
  // the object, and null for an optional field. Lengths count characters, so "日本" is too short for
  // min=3 although it has 6 bytes. A body of blanks only gives "EOF", just like an empty one.
  const std::vector<Case> cases = {
      {R"({"username":"alice","password":"secret1"})", ""},
      {R"({"username":"alice","password":"secret1","unknown":[1,2]})", ""},
      {R"({"UserName":"alice","PASSWORD":"secret1"})", ""},
      {R"({"username":"日本語","password":"секрет"})", ""},
      {R"({"username":"alice","password":"secret1"} trailing)", ""},
      {R"(  {"username":"alice","password":"secret1","email":null})", ""},
      {R"({"username":"al","password":"secret1"})",
       "Key: 'Dto.username' Error:Field validation for 'username' failed on the 'min' tag"},
      {R"({"username":"日本","password":"secret1"})",
       "Key: 'Dto.username' Error:Field validation for 'username' failed on the 'min' tag"},
      {R"({"username":"alice-in-wonderland","password":"secret1"})",
       "Key: 'Dto.username' Error:Field validation for 'username' failed on the 'max' tag"},
      {R"({"password":"secret1"})",
       "Key: 'Dto.username' Error:Field validation for 'username' failed on the 'required' tag"},
      {R"({"username":"alice","password":"secret1","email":"bad"})",
       "Key: 'Dto.email' Error:Field validation for 'email' failed on the 'myEmail' tag"},
      {R"({"username":"alice","password":"secret1","count":6})",
       "Key: 'Dto.count' Error:Field validation for 'count' failed on the 'max' tag"},
      {R"({"username":"alice","password":"secret1","tags":["a","b","c"]})",
       "Key: 'Dto.tags' Error:Field validation for 'tags' failed on the 'max' tag"},
      {R"({"username":5,"password":"secret1"})",
       "json: cannot unmarshal number into field Dto.username of type string"},
      {R"({"username":"alice","password":"secret1","is_sync":"yes"})",
       "json: cannot unmarshal string into field Dto.is_sync of type bool"},
      {R"({"username":"alice","password":"secret1","count":1.5})",
       "json: cannot unmarshal number into field Dto.count of type integer"},
      {R"([1,2])", "json: cannot unmarshal array into Dto"},
      {"", "EOF"},
      {"   ", "EOF"},
  };
  for (const auto& c : cases) {
    // A new object for each row, because binding leaves missing fields as they are and an old
    // username would satisfy "required".
    Dto dto;
    auto st = BindJson(JsonRequest(c.body, &v), DtoBinding(), dto);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().message, c.error) << c.body;
    }
  }
  Dto dto;
  EXPECT_FALSE(BindJson(JsonRequest("{bad json", &v), DtoBinding(), dto).has_value());
  // Deeply nested values overflow the stack when copied; they are refused while parsed.
  const std::string deep =
      R"({"username":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The body also has the wrong type for username and no password, yet the error is about the
  // depth, so the parser stops before any field is bound.
  auto st = BindJson(JsonRequest(deep, &v), DtoBinding(), dto);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "JSON nested deeper than 64 levels");
  EXPECT_EQ(ParseJsonBody(deep).error().message, "JSON nested deeper than 64 levels");
}

TEST(BindTest, JsonFillsFieldsAndLeavesMissingOnes) {
  Validator v;
  RegisterNamedRules(v);
  Dto dto;
  // Set beforehand and missing from the body, so the check below shows that binding does not clear
  // fields the client left out.
  dto.email = "kept@example.com";
  auto st = BindJson(JsonRequest(R"({"username":"alice","password":"secret1","is_sync":true,
      "count":3,"ratio":0.5,"status":1,"tags":["x"],"extra":{"k":[1]}})",
                                 &v),
                     DtoBinding(), dto);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(dto.username, "alice");
  EXPECT_EQ(dto.password, "secret1");
  EXPECT_EQ(dto.email, "kept@example.com");
  EXPECT_TRUE(dto.is_sync);
  EXPECT_EQ(dto.count, 3);
  EXPECT_DOUBLE_EQ(dto.ratio, 0.5);
  EXPECT_EQ(dto.status, std::optional<int64_t>(1));
  EXPECT_EQ(dto.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(dto.extra.dump(), R"({"k":[1]})");
}

TEST(BindTest, NamedRuleWithoutValidatorIsAnError) {
  Dto dto;
  // The email is well formed, so the error can only come from the rule. Without a validator the
  // rule cannot be looked up, and the bind fails instead of skipping the check.
  auto st = BindJson(
      JsonRequest(R"({"username":"alice","password":"secret1","email":"a@b.cd"})", nullptr),
      DtoBinding(), dto);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "unknown rule 'myEmail' on Dto.email");
}

TEST(BindTest, MalformedRulesFailEveryBind) {
  // Field itself does not report the bad number; the mistake is remembered and comes back from
  // each bind.
  const auto b = Binding<Dto>("Dto").Field("count", &Dto::count, "min=x");
  Dto dto;
  // The empty object has no "count", which shows that the error does not depend on the input.
  auto st = b.FromJson(nlohmann::json::object(), dto, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Dto.count: rule \"min=x\" needs a whole number");
}

TEST(BindTest, QueryStrings) {
  Validator v;
  RegisterNamedRules(v);
  struct Case {
    std::string uri;
    std::string error;
  };
  // In a query an empty value, as in "count=", is accepted for a number or a flag and is no
  // conversion error. Repeating a name fills the list, so three tags exceed max=2.
  const std::vector<Case> cases = {
      {"/x?username=alice&password=secret1&count=2&is_sync=true&ratio=1.5", ""},
      {"/x?username=alice&password=secret1&count=&is_sync=", ""},
      {"/x?username=alice&password=secret1&tags=a&tags=b", ""},
      {"/x?username=alice&password=secret1&tags=a&tags=b&tags=c",
       "Key: 'Dto.tags' Error:Field validation for 'tags' failed on the 'max' tag"},
      {"/x?username=alice&password=secret1&count=two",
       "cannot bind \"two\" to Dto.count of type integer"},
      {"/x?username=alice&password=secret1&is_sync=yes",
       "cannot bind \"yes\" to Dto.is_sync of type bool"},
      {"/x?password=secret1",
       "Key: 'Dto.username' Error:Field validation for 'username' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    Dto dto;
    Request req(Request::Init{.method = Method::kGet, .uri = c.uri, .validator = &v});
    auto st = BindQuery(req, DtoBinding(), dto);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.uri << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.uri;
      EXPECT_EQ(st.error().message, c.error) << c.uri;
    }
  }
  Dto dto;
  Request req(Request::Init{.method = Method::kGet,
                            .uri = "/x?username=al%C3%AFce&password=secret1&count=4&tags=a&tags=b",
                            .validator = &v});
  ASSERT_TRUE(BindQuery(req, DtoBinding(), dto).has_value());
  // The escapes %C3%AF decode to the two bytes of one character, so the bound text is proper
  // UTF-8.
  EXPECT_EQ(dto.username, "alïce");
  EXPECT_EQ(dto.count, 4);
  EXPECT_EQ(dto.tags, (std::vector<std::string>{"a", "b"}));
}

// ---- token header and trusted list ----

TEST(AuthPiecesTest, TokenIsTheSecondWord) {
  struct Case {
    std::string header;
    std::string token;
  };
  // The header is split at blanks and tabs, and the second word is taken whatever the first one
  // says, so "Token" works as well as "Bearer". A lone word is read as the scheme, so a bare token
  // gives an empty result.
  const std::vector<Case> cases = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"Bearer   abc \t more", "abc"},
      {"  Token\tabc", "abc"},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"", ""},
      {"abc.def.ghi", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenOfHeader(c.header), c.token) << c.header;
}

TEST(AuthPiecesTest, TrustedNetworks) {
  // Entries are trimmed, an empty entry is skipped, and an address without a prefix length stands
  // for that single host.
  auto nets = TrustedNetworks::Parse({"127.0.0.0/8", "::1", " 192.168.4.0/22 ", "fd00::/8", ""});
  ASSERT_TRUE(nets.has_value()) << nets.error().message;
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::ffff:127.0.0.1", true},
      {"::1", true},
      {"::2", false},
      {"192.168.4.1", true},
      {"192.168.7.255", true},
      {"192.168.8.1", false},
      {"fd12::1", true},
      {"fe80::1%eth0", false},
      {"10.0.0.1", false},
      {"", false},
      {"not an ip", false},
      {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nets->Contains(c.address), c.trusted) << c.address;

  // A prefix length may not exceed 32 for IPv4 or 128 for IPv6, be empty, or have characters after
  // it, and host names are not resolved. One bad entry fails the whole list.
  for (std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "host.example", "10.0.0.0/8x"}) {
    auto r = TrustedNetworks::Parse({bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message.find(bad), std::string::npos);
  }
  // An empty list is valid and trusts nobody, not even the local host.
  auto none = TrustedNetworks::Parse({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Contains("127.0.0.1"));
}

}  // namespace
}  // namespace keelbox::http
