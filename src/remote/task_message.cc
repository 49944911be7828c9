/*
 * Turns a maintenance request from JSON into a Message and back, and decides whether it may run.
 * On the way into the queue a Message becomes JSON and then Base64; on the way out DecodeTaskArg
 * reverses both steps, and CheckTaskArg adds the id, task name and content checks. Two further
 * functions produce the content without its password for logs and stored records. The functions
 * share only constant tables, so they can be called from several threads.
 */
#include "remote/task_message.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_parse.h"
#include "core/log.h"
#include "security/password.h"

namespace keelbox::remote {
namespace {

using nlohmann::json;

struct TaskId {
  int64_t id;
  std::string_view name;
};
// The ids have gaps, so the table is searched by value and not indexed. The extent is written out:
// a new row needs a larger number, or the code does not compile.
constexpr std::array<TaskId, 10> kTaskMap = {{
    {kTaskSendMessage, "send_message"},
    {kTaskReboot, "reboot"},
    {kTaskRestartDocker, "restart_docker"},
    {kTaskRestartMpd, "restart_mpd"},
    {kTaskRestartIot, "restart_iot"},
    {kTaskUmountSmbtDir, "umount_smbt_dir"},
    {kTaskMountSmbtDir, "mount_smbt_dir"},
    {kTaskModifySmbtUserPass, "modify_smbt_user_pass"},
    {kTaskStartSmbt, "start_smbt"},
    {kTaskStopSmbt, "stop_smbt"},
}};

constexpr std::string_view kSambaPass = "samba_pass";

// Compact output. With the replace handler, invalid UTF-8 becomes the replacement character; the
// library's default would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<std::string_view> TaskNameOf(int64_t id) {
  for (const auto& t : kTaskMap) {
    if (t.id == id) return t.name;
  }
  return std::nullopt;
}

Result<Message> ParseMessage(std::string_view body) {
  json j = core::ParseJson(body);
  if (j.is_discarded()) return Fail(ErrorKind::kInvalidArgument, "invalid JSON body");
  if (!j.is_object()) return Fail(ErrorKind::kInvalidArgument, "the body is not a JSON object");
  Message m;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    // Checked before get, which throws on a text. 21 passes; "21" and 21.0 are refused. An absent
    // or null id keeps the default 0.
    if (!it->is_number_integer()) {
      return Fail(ErrorKind::kInvalidArgument, "\"id\" must be an integer");
    }
    m.id = it->get<int64_t>();
  }
  // The content may have any JSON type here; its shape is checked later, by ValidateContent, once
  // the id is known.
  if (auto it = j.find("content"); it != j.end()) m.content_json = Dump(*it);
  if (auto it = j.find("target"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(ErrorKind::kInvalidArgument, "\"target\" must be a text");
    m.target = it->get<std::string>();
  }
  return m;
}

std::string MessageJson(const Message& m) {
  // The content is parsed again so that it is nested as JSON and not as a quoted text: id 21 with
  // {"samba_path":"share"} gives {"content":{"samba_path":"share"},"id":21,"target":""}. Text that
  // does not parse becomes null.
  json content = core::ParseJson(m.content_json);
  if (content.is_discarded()) content = nullptr;
  return Dump(json{{"id", m.id}, {"content", std::move(content)}, {"target", m.target}});
}

std::string EncodeTaskArg(const Message& m) { return Base64StdEncode(MessageJson(m)); }

Result<Message> DecodeTaskArg(std::string_view arg) {
  auto raw = Base64StdDecode(arg);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return ParseMessage(*raw);
}

// The empty message has id 0, which is also the id of "send_message", so a caller that must notice
// a bad argument needs DecodeTaskArg.
Message DecodingMessage(std::string_view arg) {
  auto m = DecodeTaskArg(arg);
  return m ? std::move(*m) : Message{};
}

Result<Message> CheckTaskArg(std::string_view task_name, std::string_view arg) {
  auto m = DecodeTaskArg(arg);
  if (!m) return Fail(ErrorKind::kInvalidArgument, "The parameter is incorrect");
  auto name = TaskNameOf(m->id);
  if (!name) return Fail(ErrorKind::kInvalidArgument, "Invalid task ID");
  // The id inside the argument and the name that selects the handler travel separately. This ties
  // them together, so that content checked under the rules of one id cannot run as another task.
  if (*name != task_name) {
    return Fail(ErrorKind::kInvalidArgument, "task ID " + std::to_string(m->id) +
                                                 " does not belong to the task " +
                                                 std::string(task_name));
  }
  if (auto st = ValidateContent(m->id, m->content_json); !st) return std::unexpected(st.error());
  return m;
}

std::string ContentForLog(std::string_view content_json) {
  json j = core::ParseJson(content_json);
  // Text that does not parse is dropped and not echoed, since it could not be searched for the
  // password.
  if (j.is_discarded()) return "";
  if (j.is_object() && j.contains(kSambaPass)) j[kSambaPass] = "******";
  return Dump(j);
}

std::string ContentForRecord(const Message& m) {
  json j = core::ParseJson(m.content_json);
  if (j.is_discarded() || (j.is_string() && j.get_ref<const std::string&>().empty())) return "";
  if (m.id == kTaskModifySmbtUserPass && j.is_object()) j.erase(std::string(kSambaPass));
  return Dump(j);
}

Status ValidateDirName(std::string_view name) {
  if (name.empty()) return Fail(ErrorKind::kInvalidArgument, "directory name cannot be empty");
  bool bad = name == "." || name == "..";
  // The byte must be unsigned: where char is signed, the bytes of a UTF-8 name from 0x80 up would
  // be negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      bad = true;
    }
  }
  if (bad) return Fail(ErrorKind::kInvalidArgument, "directory name contains invalid characters");
  if (name.size() >= 256) return Fail(ErrorKind::kInvalidArgument, "directory name is too long");
  return {};
}

Status ValidateContent(int64_t id, std::string_view content_json) {
  if (id != kTaskMountSmbtDir && id != kTaskModifySmbtUserPass) return {};
  json j = core::ParseJson(content_json);
  const char* key = id == kTaskMountSmbtDir ? "samba_path" : "samba_pass";
  // The order matters: on a non-const json, operator[] inserts a null for a missing key and throws
  // on a type such as a number, so the object and key tests come first.
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_string()) {
    if (id == kTaskMountSmbtDir) {
      log::Info("Missing or invalid 'samba_path' in Content.");
      return Fail(ErrorKind::kInvalidArgument, "missing or invalid 'samba_path' in Content");
    }
    log::Info("Missing or invalid 'samba_pass' in Content.");
    return Fail(ErrorKind::kInvalidArgument, "missing or invalid 'samba_pass' in Content");
  }
  const std::string& value = j[key].get_ref<const std::string&>();
  if (id == kTaskMountSmbtDir) {
    if (auto st = ValidateDirName(value); !st) {
      return Fail(ErrorKind::kInvalidArgument,
                  "invalid samba directory name: " + st.error().message);
    }
    return {};
  }
  if (!security::ValidatePassword(value)) {
    log::Info("Password does not meet the required complexity rules.");
    return Fail(ErrorKind::kInvalidArgument,
                "password must be 6-18 characters long, and contain uppercase, lowercase, and "
                "digits");
  }
  return {};
}

std::string Base64StdEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over. "Ma" gives v = 0x4D6100, whose six-bit groups 19, 22 and 4 are
  // "TWE", and one "=" fills the group. A single byte gives two characters and "==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  auto bad = [] { return Fail(ErrorKind::kInvalidArgument, "illegal base64 data"); };
  if (text.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d;
      // Padding counts only in the last two places of the last group. Elsewhere "=" reaches the
      // table search, which does not find it, so "T===" fails.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        d = 0;
      } else {
        // Once padding has begun, no other character may follow: "TQ=A" is refused.
        if (pad > 0) return bad();
        // The length 64 leaves out the array's closing NUL, so a NUL byte in the text is not taken
        // for a 65th digit.
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        if (p == nullptr) return bad();
        d = static_cast<int>(p - kB64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The 24 bits hold three bytes less one for each "=": "TQ==" gives v = 0x4D0000 and only the
    // byte "M".
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace keelbox::remote
