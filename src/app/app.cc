/*
 * Sets up and tears down the root object that owns the daemon's parts.
 */
#include "app/app.h"

#include "addons/ood_client.h"
#include "api/v1/account.h"
#include "api/v1/addon_services.h"
#include "api/v1/common.h"
#include "api/v1/crest.h"
#include "api/v1/miner.h"
#include "api/v1/space.h"
#include "api/v2/hc.h"
#include "api/v2/nexus.h"
#include "api/v2/stake.h"
#include "api/v2/wallet.h"
#include "app/deps.h"
#include "app/remote_control.h"
#include "outbound/cloud_http.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::app {

App::App(const core::Platform& p)
    : platform(p), ood(std::make_unique<addons::OodClient>(p.http, p.clock, p.paths)) {}

App::~App() {
  // The server is stopped before the join, which waits for the thread serving it. Both tests allow
  // for an App that never started serving; joining a thread that is not joinable would throw.
  if (http) http->Stop();
  if (http_thread.joinable()) http_thread.join();
  loops.Stop();
}

}  // namespace keelbox::app
