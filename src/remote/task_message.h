#pragma once

// The remote maintenance request: the task-id table, the request body ("id", "content",
// "target"), its checks, and the one text argument a queued task carries (the standard Base64
// of the request's JSON).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::remote {

inline constexpr int64_t kTaskSendMessage = 0;
inline constexpr int64_t kTaskReboot = 1;
inline constexpr int64_t kTaskRestartDocker = 2;
inline constexpr int64_t kTaskRestartMpd = 10;
inline constexpr int64_t kTaskRestartIot = 11;
inline constexpr int64_t kTaskUmountSmbtDir = 20;
inline constexpr int64_t kTaskMountSmbtDir = 21;
inline constexpr int64_t kTaskModifySmbtUserPass = 22;
inline constexpr int64_t kTaskStartSmbt = 23;
inline constexpr int64_t kTaskStopSmbt = 24;

// The task name of an id; nullopt for an id outside the table.
std::optional<std::string_view> TaskNameOf(int64_t id);

// The request. `content_json` is the JSON text of "content" ("null" when absent).
struct Message {
  int64_t id = 0;
  std::string content_json = "null";
  std::string target;
};

// Decodes a request body; the error is the decoder's.
Result<Message> ParseMessage(std::string_view body);
// The JSON text {"id","content","target"}.
std::string MessageJson(const Message& m);

// The task argument and back. A text that does not decode gives an empty message (id 0) or,
// from DecodeTaskArg, an error.
std::string EncodeTaskArg(const Message& m);
Message DecodingMessage(std::string_view arg);
Result<Message> DecodeTaskArg(std::string_view arg);

// The content as a log line may show it: a "samba_pass" value is replaced by "******".
std::string ContentForLog(std::string_view content_json);
// The content as the task row keeps it: empty for the empty text, without "samba_pass" for id
// 22, otherwise its JSON.
std::string ContentForRecord(const Message& m);

// The checks of a request's content; the error's message is the answer.
Status ValidateContent(int64_t id, std::string_view content_json);

// The registration route's checks, made again by the worker on a queued task's argument before
// the task runs: anything that can write to the queue can bypass the route. The argument must
// decode ("The parameter is incorrect"), its id must be in the table ("Invalid task ID") and be
// the id of `task_name`, and its content must pass ValidateContent.
Result<Message> CheckTaskArg(std::string_view task_name, std::string_view arg);

// A directory name under the shares' parent: nonempty, shorter than 256 bytes, neither "." nor
// "..", none of < > : " / \ | ? * nor a control character. The error is the rule's message.
Status ValidateDirName(std::string_view name);

// Standard Base64 with padding.
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace keelbox::remote
