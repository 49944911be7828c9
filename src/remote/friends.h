#pragma once

// Friends and owner announcements over the MQTT link: the owner announcement on
// "thing_server/announce", the friend list on "thing_server/device_friend/<user uuid>" that
// replaces the friend table, and the device-task topic (messages are validated only).

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::remote {

class MqttLink;

inline constexpr std::string_view kAnnounceTopic = "thing_server/announce";
inline constexpr std::string_view kFriendTopic = "thing_server/device_friend/";
inline constexpr std::string_view kDeviceTaskTopic = "thing_server/device_task/";
inline constexpr std::string_view kStatusTopic = "server/status";

// The owner announcement as JSON text: a "Thing" with event_id 0, the device id, the name
// "announce" and the account and device fields. A missing account or device row is an error.
Result<std::string> PopulateData(db::Db& db);
// Builds and publishes the announcement; errors are logged. Nothing is sent while the link is
// absent.
void AnnounceOwner(db::Db& db, MqttLink& link);

// Encodes a reply {code, msg, success, data null, event_id -1} and publishes it on `topic`.
void Replay(MqttLink& link, std::string_view topic, int64_t code, std::string_view msg,
            bool success);

// Empties the friend table.
Status ClearFriendTable(db::Db& db);
// Stores one entry of a friend list (this device's own entry is skipped); a malformed entry is
// refused with an error. `entry` is the JSON text of one "data_map" object.
Status InsertFriendRecord(db::Db& db, std::string_view entry);

// Handler of the friend topic: replaces the friend table by the list and replies on
// "thing_server/device_friend/" + the message's "id".
void RegisterFriendHandle(db::Db& db, MqttLink& link, std::string_view payload);
// Handler of the device-task topic: a valid message is accepted and nothing more is done.
void DeviceTaskHandle(MqttLink& link, std::string_view payload);

}  // namespace keelbox::remote
