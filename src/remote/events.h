#pragma once

// The numbered events on "thing_server/entity/toserver": a registry from event id to a named
// handler, and the dispatcher. No event has a handler in this version, so every event is
// reported as unknown.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace keelbox::remote {

class MqttLink;

inline constexpr std::string_view kEventTopic = "thing_server/entity/toserver";

struct EventHandler {
  std::string name;
  std::function<void(MqttLink& link, std::string_view payload)> run;
};
using EventHandleList = std::map<int64_t, EventHandler>;

// One message of the event topic: its "event_id" (0 when the payload does not decode) looked up
// in `events` and run.
void DealEventHandle(const EventHandleList& events, MqttLink& link, std::string_view payload);

// "Initialize the event system": subscribes the event topic with the dispatcher over `events`.
void EventListenStart(MqttLink& link, EventHandleList events = {});

}  // namespace keelbox::remote
