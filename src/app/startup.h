#pragma once

// The start-up sequence of the daemon, in two phases around the signal router that main sets
// up between them:
//
//   app::App app(platform);
//   if (int code = app::InitModules(app); code != 0) return code;
//   core::SignalRouter signals(app.quit);
//   if (int code = app::StartUp(app); code != 0) return code;
//   ... wait for app.quit, then the shutdown routine

namespace keelbox::app {

struct App;

// The device configuration file.
inline constexpr const char* kDeviceConfigPath = "/opt/keelbox/app/config/config.json";

// Module initialisation: the device configuration ("Initializing config..."), the server
// configuration and the database ("start database connection..."), the logger. Returns the
// exit status to stop with, or 0 to go on.
int InitModules(App& app);

// The main routine up to serving, in this order: the token keys, "Start to run keelbox...", the
// server configuration read again, the device bring-up, the storage-service bootstrap, the
// installed version, the start-up timeout sweep, the loops, the HTTP API
// on its own thread, the task-queue worker (deploy.redis), the MQTT link and the owner
// announcements (broker.enable). Returns the exit status to stop with, or 0 once everything
// runs.
int StartUp(App& app);

// Device bring-up: identity, pending stakes, wallet, network, cloud.
void InitCrestInfo(App& app);

// Builds the HTTP engine with its middlewares and routes, binds the port of the server
// configuration and serves on its own thread (app.http_thread). A server that cannot listen
// or stops serving ends the daemon through the quit queue.
void StartHttpServer(App& app);

}  // namespace keelbox::app
