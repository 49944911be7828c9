#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/format.h"

namespace keelbox::http {

namespace {

Response JsonResponse(std::string body) {
  Response r;
  r.content_type = kJsonContentType;
  r.body = std::move(body);
  return r;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t plain_from = 0;  // start of the run of bytes copied as they are
  auto flush = [&](size_t to) {
    if (to > plain_from) out.append(s.data() + plain_from, to - plain_from);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = core::Utf8Length(s, i);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        ++i;
        plain_from = i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += n;
        plain_from = i;
        continue;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush(i);
    core::AppendJsonEscape(out, c);
    ++i;
    plain_from = i;
  }
  flush(s.size());
  out += '"';
}

std::string EnvelopeBody(int code, std::string_view message, std::string_view result_json) {
  std::string body;
  body.reserve(48 + message.size() + result_json.size());
  body += "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  AppendJsonString(body, message);
  body += ",\"result\":";
  body += result_json;
  body += '}';
  return body;
}

Response Success(JsonText result) {
  return JsonResponse(EnvelopeBody(kCodeSuccess, kSuccessMessage, result.text));
}

Response Success(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  AppendJsonString(result, text);
  return JsonResponse(EnvelopeBody(kCodeSuccess, kSuccessMessage, result));
}

Response Success(const std::string& text) { return Success(std::string_view(text)); }

Response Success(const char* text) { return Success(std::string_view(text ? text : "")); }

Response Fail(std::string_view message) {
  return JsonResponse(EnvelopeBody(kCodeFail, message, "null"));
}

Response AuthFail(std::string_view message, int code) {
  return JsonResponse(EnvelopeBody(code, message, "null"));
}

Response TokenFail(std::string_view message) {
  return JsonResponse(EnvelopeBody(kCodeNewToken, message, "null"));
}

Response Raw(std::string content_type, std::string body, StringPairs headers) {
  Response r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Response> RawFile(std::string content_type, const std::string& path, StringPairs headers,
                         AfterSending after) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return keelbox::Fail(ErrorKind::kIo, "open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = "stat " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "open " + path + ": not a file";
  } else if (after == AfterSending::kRemove && ::unlink(path.c_str()) != 0) {
    error = "remove " + path + ": " + std::strerror(errno);
  }
  if (!error.empty()) {
    ::close(fd);
    return keelbox::Fail(ErrorKind::kIo, std::move(error));
  }
  Response r;
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  r.file = std::make_shared<const BodyFile>(fd, static_cast<uint64_t>(st.st_size));
  return r;
}

Response EmptyResponse(int status) {
  Response r;
  r.status = status;
  return r;
}

Response NotFound() {
  Response r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "404 page not found";
  return r;
}

}  // namespace keelbox::http
