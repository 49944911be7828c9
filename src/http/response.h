#pragma once

// What a handler answers. Almost every route answers the JSON envelope
//
//   {"code":200,"message":"Response success","result":<result>}
//
// with HTTP status 200 (clients read "code": 200 success, 400 failure, 420 get a new token).
// Results that are JSON objects or lists come from "http/json.h", which handler files include.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace keelbox::http {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Envelope codes.
inline constexpr int kCodeSuccess = 200;
inline constexpr int kCodeFail = 400;
inline constexpr int kCodeNewToken = 420;  // the client must obtain a new token

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kSuccessMessage = "Response success";

// An open file whose bytes are an answer's body, sent straight from the disk (sendfile) rather
// than from memory. The descriptor is closed when the last Response holding it goes and the
// server has sent the bytes (or the connection is gone).
class BodyFile {
 public:
  BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// One answer: status, content type (none when empty), body and extra headers. A default
// Response is HTTP 200 with an empty body, which is what a handler that writes nothing answers.
// With `file` set, the file's bytes are the body and `body` is not sent.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  StringPairs headers;
  std::shared_ptr<const BodyFile> file;
};

// A serialized JSON value, put into the envelope as it is. The text must be valid JSON.
struct JsonText {
  std::string text;
};

// Success: code 200, "Response success" and the result.
Response Success(JsonText result);
Response Success(std::string_view text);  // the result is this text as a JSON string
Response Success(const std::string& text);
Response Success(const char* text);
// Fail: code 400, the message, result null.
Response Fail(std::string_view message);
// AuthFail: the given code (420 here), the message, result null.
Response AuthFail(std::string_view message, int code);
// TokenFail: code 420, the message, result null.
Response TokenFail(std::string_view message);

// Raw bytes with their content type and extra headers, HTTP 200 (file downloads).
Response Raw(std::string content_type, std::string body, StringPairs headers = {});

// What becomes of the file of RawFile.
enum class AfterSending {
  kKeep,
  // The name is removed at once; the bytes stay readable through the open descriptor until
  // they are sent, and the disk space is freed then. A temporary file (an archive assembled
  // for one download) so leaves nothing behind, whatever happens to the connection.
  kRemove,
};
// Raw for a file on disk: HTTP 200 with the file's contents as the body, streamed from the file
// (the memory of the daemon does not grow with the file). A file that cannot be opened is an
// error naming it.
Result<Response> RawFile(std::string content_type, const std::string& path,
                         StringPairs headers = {}, AfterSending after = AfterSending::kKeep);
// A bare status with an empty body.
Response EmptyResponse(int status);
// The plain 404 of unknown paths and methods.
Response NotFound();

// The envelope body itself.
std::string EnvelopeBody(int code, std::string_view message, std::string_view result_json);

// Appends `s` as a JSON string the way the companion app has always received it: valid UTF-8
// passes through, invalid bytes become U+FFFD, control characters are escaped, and "<", ">",
// "&", U+2028 and U+2029 are written as \u escapes. This is the one rule of every text in every
// answer: the envelope's message, hand-built results and nlohmann values (AppendJson).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace keelbox::http
