#pragma once

// The result store's record of one task, as kept in Redis under the task's UUID: a JSON object
// with the keys "TaskUUID", "TaskName", "State", "Results", "Error", "CreatedAt" (RFC 3339 with
// zone) and "TTL" (seconds). Other programs on the device read these records; the keys and
// formats stay as they are.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::remote {

// The state words of a task.
inline constexpr std::string_view kStatePending = "PENDING";
inline constexpr std::string_view kStateReceived = "RECEIVED";
inline constexpr std::string_view kStateStarted = "STARTED";
inline constexpr std::string_view kStateRetry = "RETRY";
inline constexpr std::string_view kStateSuccess = "SUCCESS";
inline constexpr std::string_view kStateFailure = "FAILURE";
inline constexpr std::string_view kStateUnknown = "UNKNOWN";

// Task UUIDs, which are also their record keys, begin with this.
inline constexpr std::string_view kTaskUuidPrefix = "task_";

struct TaskState {
  std::string task_uuid;
  std::string task_name;
  std::string state;
  std::string results = "null";  // JSON text
  std::string error;
  std::string created_at;  // RFC 3339
  int64_t ttl = 0;

  bool Completed() const { return state == kStateSuccess || state == kStateFailure; }
};

std::string EncodeTaskState(const TaskState& state);
// Fails on text that is not such an object (a key of the wrong type is an error too).
Result<TaskState> DecodeTaskState(std::string_view json);

// The state word as the task table keeps it: the six known words pass, anything else is
// "UNKNOWN".
std::string_view MapStateWord(std::string_view state);

// "2026-12-15T12:03:32.123456789Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// Accepts "Z" or a "+hh:mm"/"-hh:mm" zone and an optional fraction of a second.
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

// A new task UUID: "task_" and a random UUID (version 4).
std::string NewTaskUuid();

}  // namespace keelbox::remote
