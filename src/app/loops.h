#pragma once

namespace keelbox::app {

struct App;

// Starts the background loops, each on its own thread, in the order of the loop table.
void StartLoops(App& app);

// With broker.enable: the owner announcement every 30 seconds.
void StartAnnounceLoop(App& app);

}  // namespace keelbox::app
