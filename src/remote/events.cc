/*
 * Routes messages of the event topic to handlers by their numeric id; EventListenStart subscribes
 * and DealEventHandle decodes and dispatches each payload.
 */
#include "remote/events.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "remote/mqtt_link.h"

namespace keelbox::remote {

void DealEventHandle(const EventHandleList& events, MqttLink& link, std::string_view payload) {
  int64_t id = 0;
  try {
    const auto doc = core::ParseJsonOrThrow(payload);
    if (!doc.is_object()) throw std::invalid_argument("not an object");
    // A missing or null id keeps the 0 set above, without an error. A value of the wrong type,
    // such as a string, throws and ends in the catch below.
    if (auto it = doc.find("event_id"); it != doc.end() && !it->is_null()) {
      id = it->get<int64_t>();
    }
  } catch (const std::exception&) {
    log::Error("Error parsing event ID");
    id = 0;
  }
  log::Infof("Events %d", id);
  auto it = events.find(id);
  if (it == events.end()) {
    log::Infof("EevntId: %d does not exist", id);
    return;
  }
  log::Infof("Calling method: %s", it->second.name);
  it->second.run(link, payload);
}

void EventListenStart(MqttLink& link, EventHandleList events) {
  log::Info("Initialize the event system");
  // The registry is moved into the callback, which thus owns its handlers for as long as the
  // subscription keeps it.
  link.Subscribe(kEventTopic, [events = std::move(events)](MqttLink& l, std::string_view,
                                                           std::string_view payload) {
    DealEventHandle(events, l, payload);
  });
}

}  // namespace keelbox::remote
