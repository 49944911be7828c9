/*
 * Exchanges owner and friend data with the server as JSON messages over MQTT. Outgoing,
 * AnnounceOwner publishes the text that PopulateData builds from the first account and device
 * rows. Incoming, RegisterFriendHandle decodes a message, empties the friend table, stores the
 * list entry by entry and answers through Replay. Replies carry event id -1, and the friend
 * handler drops messages with that id before it touches the table. DeviceTaskHandle only checks
 * that its message decodes.
 */
#include "remote/friends.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "remote/mqtt_link.h"

namespace keelbox::remote {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kParseError = "Parameter parsing error";
constexpr std::string_view kInternalError = "Internal server error";

// A "Thing" message: an object whose known keys have their types (or are null).
Result<Json> DecodeThing(std::string_view payload) {
  try {
    Json doc = core::ParseJsonOrThrow<Json>(payload);
    if (!doc.is_object()) return Fail(ErrorKind::kInvalidArgument, "not an object");
    // A missing or null key passes, so a message may leave out any of them; only a present value
    // of another type is refused. The second argument is the JSON type test to apply, given as a
    // member function pointer.
    auto check = [&](std::string_view key, bool (Json::*is)() const noexcept) -> bool {
      auto it = doc.find(key);
      return it == doc.end() || it->is_null() || ((*it).*is)();
    };
    // Only the outer types are tested. The entries within "data_map" are checked one at a time in
    // InsertFriendRecord.
    if (!check("event_id", &Json::is_number_integer) || !check("id", &Json::is_string) ||
        !check("name", &Json::is_string) || !check("components", &Json::is_object) ||
        !check("data", &Json::is_object) || !check("data_map", &Json::is_array)) {
      return Fail(ErrorKind::kInvalidArgument, "invalid message");
    }
    return doc;
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

// Missing, null and non-string values all become the empty string, so the caller cannot tell them
// apart.
std::string TextOf(const Json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> PopulateData(db::Db& db) {
  auto account = db.First<db::AccountEntity>();
  if (!account) return std::unexpected(account.error());
  auto crest = db.First<db::CrestEntity>();
  if (!crest) return std::unexpected(crest.error());
  // The ordered JSON type keeps the keys in the order written here instead of sorting them.
  const Json thing = {{"event_id", 0},
                      {"id", crest->device_id},
                      {"name", "announce"},
                      {"components", nullptr},
                      {"data",
                       {{"device_id", crest->device_id},
                        {"peer_id", crest->peer_id},
                        {"user_uuid", account->user_uuid},
                        {"email", account->email},
                        {"bind", account->bind},
                        {"ip_address", crest->ipaddress}}},
                      {"data_map", nullptr}};
  // Writes compact text. The replace handler substitutes invalid UTF-8 from the database, where
  // the default handler would throw.
  return thing.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AnnounceOwner(db::Db& db, MqttLink& link) {
  if (!link.present()) return;
  auto thing = PopulateData(db);
  if (!thing) {
    log::Errorf("Failed to populate DataMap: %v", thing.error());
    return;
  }
  if (auto st = link.Publish(kAnnounceTopic, *thing); !st) {
    // Wraps the message in a new error of the same kind, so that the log shows which step failed.
    log::Errorf("Failed to publish thing: %v",
                Error(st.error().kind, "failed to publish message: " + st.error().message));
  }
}

// The -1 marks the message as a reply. RegisterFriendHandle skips that id, so a reply arriving
// back on the friend topic is not taken for a new list. The result of publishing is dropped, as
// there is nobody left to tell.
void Replay(MqttLink& link, std::string_view topic, int64_t code, std::string_view msg,
            bool success) {
  const Json reply = {
      {"code", code}, {"msg", msg}, {"success", success}, {"data", nullptr}, {"event_id", -1}};
  (void)link.Publish(topic, reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Status ClearFriendTable(db::Db& db) {
  if (auto st = db.Exec("DELETE FROM friend"); !st) {
    return Fail(st.error().kind, core::Sprintf("failed to clear friend table: %v", st.error()));
  }
  return {};
}

// Checks run in the order device id, own device, bind, text fields, and the row is written only
// after all have passed, so a refused entry leaves no partial row.
Status InsertFriendRecord(db::Db& db, std::string_view entry_text) {
  log::Infof("insert friend data is %s", log::Excerpt(entry_text));
  Json entry;
  try {
    entry = core::ParseJsonOrThrow<Json>(entry_text);
  } catch (const Json::exception&) {
    return Fail(ErrorKind::kInvalidArgument, "invalid device_id in data");
  }
  // An entry that is not an object gets the end iterator and is refused by the first test of the
  // next line.
  auto device_id = entry.is_object() ? entry.find("device_id") : entry.end();
  if (!entry.is_object() || device_id == entry.end() || !device_id->is_string()) {
    return Fail(ErrorKind::kInvalidArgument, "invalid device_id in data");
  }
  db::FriendEntity row;
  row.device_id = device_id->get<std::string>();
  // Comes before the other fields are checked, so the device's own entry is accepted even when
  // they are missing.
  auto self = db.First<db::CrestEntity>("device_id = ?", {row.device_id});
  if (self) return {};  // this device itself
  // Not found is the wanted answer here. After any other error it is unknown whether the entry is
  // this device, so it is not stored.
  if (!self.error().Is(ErrorKind::kNotFound)) {
    return Fail(self.error().kind, core::Sprintf("error querying crest table: %v", self.error()));
  }
  log::Info("save friend info");
  auto bind = entry.find("bind");
  if (bind == entry.end() || !bind->is_boolean()) {
    return Fail(ErrorKind::kInvalidArgument, "invalid bind in data");
  }
  row.bind = bind->get<bool>();
  struct TextField {
    std::string_view key;
    std::string db::FriendEntity::*member;
  };
  // Ties each JSON key to the member it fills. A field added here becomes mandatory for every
  // entry, because the loop below refuses one that lacks it.
  static constexpr TextField kFields[] = {
      {"user_uuid", &db::FriendEntity::user_uuid},
      {"email", &db::FriendEntity::email},
      {"peer_id", &db::FriendEntity::peer_id},
      {"vrel_account", &db::FriendEntity::vrel_account},
      {"pub_key", &db::FriendEntity::pub_key},
      {"ip_address", &db::FriendEntity::ip_address},
  };
  // Each field must be present as a string; an empty string is accepted, null is not.
  for (const TextField& f : kFields) {
    auto it = entry.find(f.key);
    if (it == entry.end() || !it->is_string()) {
      return Fail(ErrorKind::kInvalidArgument, "invalid " + std::string(f.key) + " in data");
    }
    row.*f.member = it->get<std::string>();
  }
  if (auto st = db.Create(row); !st) {
    return Fail(st.error().kind, core::Sprintf("failed to insert friend record: %v", st.error()));
  }
  log::Info("Friend record inserted successfully");
  return {};
}

// Every outcome is answered except a message with id -1: code 0 for success, code 22 for a parse
// or storage failure. The details of a failure go to the log, and the sender gets only the general
// text.
void RegisterFriendHandle(db::Db& db, MqttLink& link, std::string_view payload) {
  log::Infof("Start to register friend,message is %s", log::Excerpt(payload));
  auto thing = DecodeThing(payload);
  // Until the message is decoded there is no id to append, so a parse error is answered on the
  // bare prefix. With an id of "u1" the reply goes to "thing_server/device_friend/u1".
  std::string topic(kFriendTopic);
  if (!thing) {
    log::Error(kParseError);
    Replay(link, topic, 22, kParseError, false);
    return;
  }
  topic += TextOf(*thing, "id");
  // Must stay ahead of the clearing. A reply has no "data_map", so without this test it would
  // empty the table and cause yet another reply.
  if (auto id = thing->find("event_id");
      id != thing->end() && id->is_number_integer() && id->get<int64_t>() == -1) {
    log::Info("Invalid data, code found, skipping processing");
    return;
  }
  if (auto st = ClearFriendTable(db); !st) {
    log::Errorf("Failed to clear friend table: %v", st.error());
    Replay(link, topic, 22, kInternalError, false);
    return;
  }
  // A missing or null list is not an error: the table stays empty and success is reported.
  if (auto list = thing->find("data_map"); list != thing->end() && list->is_array()) {
    for (const Json& entry : *list) {
      // The first entry that fails ends the handling with an error reply, and the entries after it
      // are not tried.
      if (auto st = InsertFriendRecord(db, entry.dump()); !st) {
        log::Errorf("Failed to insert friend record: %v", st.error());
        Replay(link, topic, 22, kInternalError, false);
        return;
      }
    }
  }
  Replay(link, topic, 0, "Register friend successful", true);
}

void DeviceTaskHandle(MqttLink& link, std::string_view payload) {
  log::Infof("Start to operate device,message is %s", log::Excerpt(payload));
  auto thing = DecodeThing(payload);
  // A valid message gets no reply; only the parse error below is answered.
  if (thing) return;
  log::Error(kParseError);
  // The message did not decode, so its "id" is empty.
  Replay(link, "thing_server/device_task", 22, kParseError, false);
}

}  // namespace keelbox::remote
