#pragma once

// The mining-pool and staking jobs and handlers' dependencies, taken from the App.

#include "mining/mining_deps.h"

namespace keelbox::app {

struct App;

// The cloud clients and the storage daemon's client must have been made.
mining::MiningDeps MiningDepsOf(App& app);

}  // namespace keelbox::app
