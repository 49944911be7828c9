/*
 * Builds the parts of remote maintenance in stages and keeps them in app.remote.
 * NewTaskQueueServer must succeed first, since route registration and the worker dereference
 * app.remote and copy the address of its Redis client. The worker runs on its own thread, with a
 * handler that passes a task's uuid to PostTaskHandler along with the queue and the database.
 */
#include "app/remote_control.h"

#include <cstdio>

#include "api/v2/scheduler.h"
#include "app/app.h"
#include "core/log.h"
#include "remote/maintenance_tasks.h"
#include "remote/redis_client.h"
#include "remote/task_queue.h"
#include "remote/worker_control.h"
#include "zconfig.pb.h"

namespace keelbox::app {

RemoteControl::RemoteControl() = default;

RemoteControl::~RemoteControl() {
  // The thread uses the worker and the queue, so it has to end before the members are destroyed;
  // destroying a joinable std::thread would also terminate the process.
  if (worker) worker->Stop();
  if (worker_thread.joinable()) worker_thread.join();
}

bool NewTaskQueueServer(App& app) {
  std::puts("Start a new task queue server instance");
  std::fflush(stdout);
  auto address = remote::RedisAddress::Parse(app.platform.env.redis_addr);
  if (!address) {
    std::printf("%s\n", address.error().message.c_str());
    std::fflush(stdout);
    return false;
  }
  // Every other client of the queue's Redis copies this address, password included.
  address->password = app.platform.env.redis_password;
  auto rc = std::make_unique<RemoteControl>();
  rc->queue_redis = std::make_unique<remote::RedisClient>(*address);
  rc->queue = std::make_unique<remote::TaskQueue>(*rc->queue_redis, app.platform.clock);
  rc->tasks = std::make_unique<remote::MaintenanceTasks>(
      remote::MaintenanceDeps{{app.platform, *app.zconfig}, *app.db, app.platform.env.home});
  rc->tasks->RegisterWith(*rc->queue);
  // app.remote is set only once everything is built, so an address that fails to parse leaves it
  // untouched.
  app.remote = std::move(rc);
  return true;
}

void RegisterSchedulerRoutes(App& app) {
  RemoteControl& rc = *app.remote;
  // With deploy.redis off, rc.redis stays null and the scheduler is handed a null pointer.
  if (app.zconfig->deploy().redis()) {
    rc.redis = std::make_unique<remote::RedisClient>(rc.queue_redis->address());
  }
  rc.scheduler = std::make_unique<api::v2::Scheduler>(
      api::v2::SchedulerDeps{*app.db, *rc.queue, rc.redis.get(), app.platform.clock,
                             app.platform.env},
      app.http->Authentication());
  rc.scheduler->RegisterRoutes(app.http->Routes());
}

void StartWorker(App& app) {
  RemoteControl& rc = *app.remote;
  // Reuses the client made with the routes: the scheduler was handed its raw pointer, which a
  // replacement would leave dangling.
  if (rc.redis == nullptr)
    rc.redis = std::make_unique<remote::RedisClient>(rc.queue_redis->address());
  if (auto st = rc.redis->Ping(); !st) log::Infof("Failed to connect to Redis: %v", st.error());
  log::Info("Start to run worker");
  rc.worker = std::make_unique<remote::Worker>(
      *rc.queue, app.platform.env.worker_tag,
      [&app, &rc](const std::string& uuid) { remote::PostTaskHandler(*rc.queue, *app.db, uuid); });
  // Runs until the orderly stop; a Redis outage is waited out inside (RunWorker).
  rc.worker_thread =
      std::thread([&app, &rc] { remote::RunWorker(*rc.worker, app.platform.clock); });
}

void ShutdownWorker(App& app) {
  RemoteControl* rc = app.remote.get();
  // Does nothing when the worker was never started; the thread itself is joined in the destructor.
  if (rc == nullptr || rc->worker == nullptr) return;
  log::Info("Stopping worker...");
  remote::ShutdownWorker(rc->queue.get(), *rc->worker, *app.db, app.platform.clock);
  log::Info("Worker stopped.");
}

}  // namespace keelbox::app
