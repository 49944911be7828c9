// The task-queue message decoder: the same bytes as a maintenance request body
// (remote::ParseMessage) and as a queued task's argument (remote::DecodeTaskArg and the worker's
// remote::CheckTaskArg). A decoded request survives the trip through a task argument, and the
// Samba password never reaches a log line or a task row.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote/task_message.h"

namespace keelbox::fuzz {
namespace {

using nlohmann::json;

// Every input is tried under each of these names, so the bytes need not select a task themselves.
// A name left out here is not tried in that loop.
constexpr std::string_view kTaskNames[] = {
    "send_message",    "reboot",         "restart_docker",        "restart_mpd", "restart_iot",
    "umount_smbt_dir", "mount_smbt_dir", "modify_smbt_user_pass", "start_smbt",  "stop_smbt",
};

// Takes a request from any decoder that accepted the input. Its content may still be invalid for
// its id, so ValidateContent is allowed to refuse it, but the encoding must carry it unchanged
// either way.
void CheckRequest(const remote::Message& m) {
  (void)remote::ValidateContent(m.id, m.content_json);

  const std::string arg = remote::EncodeTaskArg(m);
  auto back = remote::DecodeTaskArg(arg);
  KEELBOX_FUZZ_CHECK(back.has_value(), "an encoded task argument does not decode", arg);
  KEELBOX_FUZZ_CHECK(back->id == m.id, "the task id changed on the way through the queue", arg);
  KEELBOX_FUZZ_CHECK(back->content_json == m.content_json,
                     "the content changed on the way through the queue", m.content_json,
                     back->content_json);
  KEELBOX_FUZZ_CHECK(remote::EncodeTaskArg(*back) == arg, "encoding a decoded argument differs",
                     arg);
  // An id without a task name has no worker check to compare with. For the others, the worker must
  // accept the argument exactly when ValidateContent accepts the content.
  if (auto name = remote::TaskNameOf(m.id)) {
    auto checked = remote::CheckTaskArg(*name, arg);
    const bool valid = remote::ValidateContent(m.id, m.content_json).has_value();
    KEELBOX_FUZZ_CHECK(checked.has_value() == valid,
                       "the worker's check and the route's check disagree", arg);
  }

  const std::string logged = remote::ContentForLog(m.content_json);
  // The content need not be JSON. If it does not parse, is_object() is false and both password
  // checks are skipped.
  const json parsed = json::parse(m.content_json, nullptr, false);
  if (parsed.is_object() && parsed.contains("samba_pass")) {
    const json shown = json::parse(logged, nullptr, false);
    // The default is null, so a log text that drops the key fails just like one that shows the
    // password: the key must remain, masked by six asterisks.
    KEELBOX_FUZZ_CHECK(shown.is_object() && shown.value("samba_pass", json()) == "******",
                       "the Samba password reaches the log", logged);
  }
  const std::string record = remote::ContentForRecord(m);
  if (m.id == remote::kTaskModifySmbtUserPass && parsed.is_object()) {
    const json kept = json::parse(record, nullptr, false);
    // The rule for the row is stricter than for the log: the key has to be gone, not masked. A
    // record that is no object passes.
    KEELBOX_FUZZ_CHECK(!kept.is_object() || !kept.contains("samba_pass"),
                       "the Samba password reaches the task row", record);
  }
}

void FuzzOne(std::string_view text) {
  if (auto m = remote::ParseMessage(text)) CheckRequest(*m);

  if (auto m = remote::DecodeTaskArg(text)) CheckRequest(*m);
  for (std::string_view name : kTaskNames) {
    if (auto m = remote::CheckTaskArg(name, text)) {
      // An id without a name gives an empty optional, which equals no name and so fails here too.
      KEELBOX_FUZZ_CHECK(remote::TaskNameOf(m->id) == name, "a task ran under another name",
                         name);
    }
  }

  // Holds for any bytes, the empty input included. has_value() is tested first because the
  // comparison dereferences the result.
  auto decoded = remote::Base64StdDecode(remote::Base64StdEncode(text));
  KEELBOX_FUZZ_CHECK(decoded.has_value() && *decoded == text, "Base64 does not read back");
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
