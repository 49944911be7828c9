#pragma once

// The App's steps for the optional services: the CYFS deployment job of the loop table, and
// the removal and re-initialisation that the storage reset calls.

namespace keelbox::app {

struct App;

void DeployCyfs(App& app);
void UninstallIpfs(App& app);
void UninstallCbs(App& app);
void UninstallCyfs(App& app);
void InitCyfs(App& app);

}  // namespace keelbox::app
