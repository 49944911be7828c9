#pragma once

// Shared pieces of the request functions of the management platform and the device cloud:
// base URLs, timestamps and signatures, the header sets, JSON decoding and the masked form of
// bodies for the log. Included by the request functions only (it brings in nlohmann).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "outbound/cloud_http.h"

namespace keelbox::outbound::detail {

using Json = nlohmann::ordered_json;

// deploy.zeph_platform followed by `path`.
std::string PlatformUrl(const CloudDeps& deps, std::string_view path);
// deploy.tesselIp, ":", deploy.tesselPort, then `path`.
std::string DeviceCloudUrl(const CloudDeps& deps, std::string_view path);

// The current time in whole Unix seconds, as decimal text.
std::string Timestamp(const CloudDeps& deps);
// The signature of a request to the management platform ("zeph") or the device cloud ("").
std::string Sign(const CloudDeps& deps, std::string_view timestamp, std::string_view device_id,
                 std::string_view sign_type);

// A POST to the management platform with its headers in order: "Content-Type", "timestamp",
// "device_id", "signature", and "inner" "true" when `inner`.
core::HttpRequest PlatformPost(const CloudDeps& deps, std::string_view path,
                               std::string_view device_id, std::string body, bool inner);

// Sends `req` on the client of `kind`; a transport failure is logged after `prefix` and returned.
Result<core::HttpResponse> Send(const CloudDeps& deps, ClientKind kind, core::HttpRequest req,
                                std::string_view prefix);

// The JSON text of a body, compact, as sent.
std::string Dump(const Json& body);
// The same with the values of "tessel_token" and "cbs_token" replaced by "***", for the log.
std::string DumpMasked(const Json& body);

// Parses an answer body; a malformed one is an error with the parser's message.
Result<Json> Decode(std::string_view body);

// Members of a decoded object, with defaults for missing members or other types.
std::string TextOf(const Json& object, std::string_view key);
bool BoolOf(const Json& object, std::string_view key);
int64_t IntOf(const Json& object, std::string_view key);
double NumberOf(const Json& object, std::string_view key);
const Json& ObjectOf(const Json& object, std::string_view key);

// Form-encoding of query values ("a b" -> "a+b", "/" -> "%2F").
std::string FormEscape(std::string_view text);

// An error of the cloud's answer (not of the transport).
std::unexpected<Error> AnswerError(std::string message);

}  // namespace keelbox::outbound::detail
