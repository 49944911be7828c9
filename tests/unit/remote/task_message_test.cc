// The request checks, the task argument and the result-store record format.
#include "remote/task_message.h"

#include <gtest/gtest.h>

#include <string>

#include "remote/task_state.h"

namespace keelbox::remote {
namespace {

// Follows a task request from its JSON body to its stored record: the content checks for each task
// ID, the encoding into a queue argument and back, the checks made before a queued task runs, and
// the record with its times. EncodeTaskArg produces the arguments that DecodingMessage and
// CheckTaskArg read, so both sides are held to one format. The two tables of checks compare the
// whole error text, so a reworded message fails here. The cases share no state and can run in any
// order.
TEST(ValidateContentTest, Cases) {
  const std::string kInvalidChars =
      "invalid samba directory name: directory name contains invalid characters";
  const std::string kMissingPath = "missing or invalid 'samba_path' in Content";
  const std::string kMissingPass = "missing or invalid 'samba_pass' in Content";
  const std::string kWeak =
      "password must be 6-18 characters long, and contain uppercase, lowercase, and digits";
  struct Case {
    int64_t id;
    std::string content;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {1, "null", ""},
      {2, R"("anything")", ""},
      {21, R"({"samba_path":"photos"})", ""},
      {21, R"({"samba_path":"my photos"})", ""},
      {21, R"({"samba_path":"Fotos für Oma"})", ""},
      {21, R"({"samba_path":"..."})", ""},
      {21, R"("photos")", kMissingPath},
      {21, R"({"retain_data":true})", kMissingPath},
      {21, R"({"samba_path":7})", kMissingPath},
      {21, R"({"samba_path":""})", "invalid samba directory name: directory name cannot be empty"},
      {21, R"({"samba_path":"a?b"})", kInvalidChars},
      {21, R"({"samba_path":"a/b"})", kInvalidChars},
      {21, R"({"samba_path":"."})", kInvalidChars},
      {21, R"({"samba_path":".."})", kInvalidChars},
      {21, R"({"samba_path":"x\nPASS=evil"})", kInvalidChars},
      {21, R"({"samba_path":"x\u007f"})", kInvalidChars},
      {21, "{\"samba_path\":\"" + std::string(255, 'a') + "\"}", ""},
      {21, "{\"samba_path\":\"" + std::string(256, 'a') + "\"}",
       "invalid samba directory name: directory name is too long"},
      {22, R"({"samba_pass":"Abc123"})", ""},
      {22, R"({"samba_pass":"abc"})", kWeak},
      {22, R"({"samba_pass":"Abc 123"})", kWeak},
      {22, R"({})", kMissingPass},
  };
  for (const auto& c : cases) {
    Status st = ValidateContent(c.id, c.content);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.id << " " << c.content;
  }
}

TEST(TaskMessageTest, TaskTable) {
  // The IDs have gaps: 3 lies between two known IDs and still has no task, so a range check could
  // not replace this lookup.
  EXPECT_EQ(TaskNameOf(2), "restart_docker");
  EXPECT_EQ(TaskNameOf(11), "restart_iot");
  EXPECT_EQ(TaskNameOf(22), "modify_smbt_user_pass");
  EXPECT_FALSE(TaskNameOf(3));
  EXPECT_FALSE(TaskNameOf(-1));
}

TEST(TaskMessageTest, ArgumentRoundTripAndBadArguments) {
  auto m = ParseMessage(R"({"id":21,"content":{"samba_path":"a b"},"target":"dev"})");
  ASSERT_TRUE(m);
  const std::string arg = EncodeTaskArg(*m);
  // The keys come out in alphabetical order, not in the order they were sent, which makes an exact
  // comparison of the text possible.
  EXPECT_EQ(*Base64StdDecode(arg), R"({"content":{"samba_path":"a b"},"id":21,"target":"dev"})");
  Message back = DecodingMessage(arg);
  EXPECT_EQ(back.id, 21);
  EXPECT_EQ(back.content_json, R"({"samba_path":"a b"})");
  EXPECT_EQ(back.target, "dev");

  // DecodingMessage returns no error; a bad argument comes back as a message with ID 0.
  // CheckTaskArg, tested below, fails with a text instead.
  for (const char* bad : {"", "!!!!", "e30", "bm90IGpzb24="}) {
    EXPECT_EQ(DecodingMessage(bad).id, 0) << bad;
  }
  // An ID given as a string is refused, not converted, and the body has to be an object.
  EXPECT_FALSE(ParseMessage(R"({"id":"2"})"));
  EXPECT_FALSE(ParseMessage("[1]"));
}

// What the worker checks before a queued task runs: the route's rules, and that the message is
// the task's own.
TEST(TaskMessageTest, QueuedArgumentsPassTheRoutesChecks) {
  // Encodes without calling ValidateContent, so the table can hold messages that the route would
  // have refused.
  auto arg = [](int64_t id, const std::string& content) {
    return EncodeTaskArg({.id = id, .content_json = content, .target = "t"});
  };
  struct Case {
    std::string name;
    std::string arg;
    std::string want;  // empty: accepted
  };
  // A message can be valid and still fail: the password content of ID 22 is accepted under
  // modify_smbt_user_pass but refused under mount_smbt_dir, because the ID has to belong to the
  // queued name. Text that is not Base64 and Base64 of something other than an object give the
  // same error.
  const Case cases[] = {
      {"modify_smbt_user_pass", arg(22, R"({"samba_pass":"Abc123"})"), ""},
      {"mount_smbt_dir", arg(21, R"({"samba_path":"photos"})"), ""},
      {"reboot", arg(1, "null"), ""},
      {"modify_smbt_user_pass", arg(22, R"({"samba_pass":"Abc123\nSAMBA_PATH=/"})"),
       "password must be 6-18 characters long, and contain uppercase, lowercase, and digits"},
      {"mount_smbt_dir", arg(21, R"({"samba_path":"a\nPASS=x"})"),
       "invalid samba directory name: directory name contains invalid characters"},
      {"mount_smbt_dir", arg(22, R"({"samba_pass":"Abc123"})"),
       "task ID 22 does not belong to the task mount_smbt_dir"},
      {"reboot", arg(3, "null"), "Invalid task ID"},
      {"reboot", "!!!!", "The parameter is incorrect"},
      {"reboot", Base64StdEncode("[1]"), "The parameter is incorrect"},
  };
  for (const Case& c : cases) {
    auto m = CheckTaskArg(c.name, c.arg);
    EXPECT_EQ(m ? std::string() : m.error().message, c.want) << c.name << " " << c.arg;
  }
}

// A request nested 100000 levels deep crashed the process when its content was copied or written
// out; it is refused while it is parsed.
TEST(TaskMessageTest, DeeplyNestedMessagesAreRefused) {
  // The brackets are balanced, so the text is well-formed JSON and only its depth can be the
  // reason for the refusal.
  const std::string deep = R"({"id":0,"content":)" + std::string(100000, '[') +
                           std::string(100000, ']') + R"(,"target":"t"})";
  auto parsed = ParseMessage(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "invalid JSON body");
  // The same text arriving through the queue does not pass ParseMessage at the route, so the
  // decoding side has to keep the limit too.
  EXPECT_FALSE(DecodeTaskArg(Base64StdEncode(deep)));
  EXPECT_EQ(CheckTaskArg("send_message", Base64StdEncode(deep)).error().message,
            "The parameter is incorrect");
  // ContentForLog takes JSON text directly and has no error to return, so content nested too
  // deeply is logged as empty.
  EXPECT_EQ(ContentForLog(std::string(100000, '[') + std::string(100000, ']')), "");

  // The object around the content counts as a level, so 63 arrays make 64 in all. This keeps the
  // limit from being set below that depth.
  const std::string nested64 = std::string(63, '[') + std::string(63, ']');
  EXPECT_TRUE(ParseMessage(R"({"id":0,"content":)" + nested64 + "}"));
}

TEST(TaskMessageTest, Base64MatchesTheStandardAlphabet) {
  // One, two and three bytes cover two, one and no padding characters. The last pair yields the
  // values 62 and 63, which are + and / here but - and _ in the URL-safe alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64StdEncode(plain), encoded);
    EXPECT_EQ(*Base64StdDecode(encoded), plain);
  }
  // The first input is one padding character short of a group of four; the second has padding
  // before its last data character.
  EXPECT_FALSE(Base64StdDecode("Zg="));
  EXPECT_FALSE(Base64StdDecode("Z=g="));
}

TEST(TaskMessageTest, RecordAndLogFormsOfTheContent) {
  auto empty = ParseMessage(R"({"id":1,"content":""})");
  // An empty JSON string is recorded as empty text, without its quotes.
  EXPECT_EQ(ContentForRecord(*empty), "");
  auto pass = ParseMessage(R"({"id":22,"content":{"samba_pass":"Secret123","x":1}})");
  // The record leaves the password out altogether, while the log form below keeps the key and
  // masks the value. Other keys survive in both.
  EXPECT_EQ(ContentForRecord(*pass), R"({"x":1})");
  EXPECT_EQ(ContentForLog(pass->content_json), R"({"samba_pass":"******","x":1})");
  auto other = ParseMessage(R"({"id":2,"content":{"a":[1,2]}})");
  EXPECT_EQ(ContentForRecord(*other), R"({"a":[1,2]})");
}

TEST(TaskStateTest, RecordKeysAndTimes) {
  // The results are already JSON text and have to be embedded as an array; encoding them as a
  // string would add quotes and escapes.
  TaskState s{"task_1",  "reboot",
              "SUCCESS", R"([{"Type":"bool","Value":true}])",
              "",        "2026-12-15T12:00:00.5+01:00",
              3600};
  const std::string json = EncodeTaskState(s);
  EXPECT_EQ(
      json,
      R"({"CreatedAt":"2026-12-15T12:00:00.5+01:00","Error":"","Results":[{"Type":"bool","Value":true}],"State":"SUCCESS","TTL":3600,"TaskName":"reboot","TaskUUID":"task_1"})");
  auto back = DecodeTaskState(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->task_uuid, "task_1");
  EXPECT_EQ(back->ttl, 3600);
  // A field of the wrong type fails the whole record; it is not replaced by a default.
  EXPECT_FALSE(DecodeTaskState(R"({"TaskUUID":1})"));
  EXPECT_FALSE(DecodeTaskState("nope"));

  // Both texts name one instant: 12:00:00.5 at an offset of +01:00 is 11:00:00.5 in UTC, and .5
  // equals .500.
  auto a = ParseRfc3339("2026-12-15T12:00:00.5+01:00");
  auto b = ParseRfc3339("2026-12-15T11:00:00.500Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Formatting writes UTC with nine fraction digits, so the offset and the precision of the parsed
  // text are not kept.
  EXPECT_EQ(FormatRfc3339(*b), "2026-12-15T11:00:00.500000000Z");
  EXPECT_FALSE(ParseRfc3339("2026-12-15 11:00:00Z"));
  EXPECT_FALSE(ParseRfc3339("2026-13-15T11:00:00Z"));

  EXPECT_EQ(MapStateWord("RETRY"), "RETRY");
  // A state word that is not known becomes UNKNOWN and is not passed through.
  EXPECT_EQ(MapStateWord("REVOKED"), "UNKNOWN");
  const std::string uuid = NewTaskUuid();
  EXPECT_TRUE(uuid.starts_with("task_"));
  // Five characters for "task_", then the 36 of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 5u + 36u);
  EXPECT_NE(uuid, NewTaskUuid());
}

}  // namespace
}  // namespace keelbox::remote
