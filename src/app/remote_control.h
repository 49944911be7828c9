#pragma once

// The App's part of remote maintenance: the task-queue client (made in module initialisation,
// whatever deploy.redis says), the registration route, and the worker with its orderly stop
// (only with deploy.redis).

#include <memory>
#include <thread>

namespace keelbox::api::v2 {
class Scheduler;
}
namespace keelbox::remote {
class MaintenanceTasks;
class RedisClient;
class TaskQueue;
class Worker;
}  // namespace keelbox::remote

namespace keelbox::app {

struct App;

struct RemoteControl {
  RemoteControl();
  // Stops the worker and waits for its thread.
  ~RemoteControl();

  std::unique_ptr<remote::RedisClient> queue_redis;  // the queue's own connection
  std::unique_ptr<remote::TaskQueue> queue;
  std::unique_ptr<remote::MaintenanceTasks> tasks;
  std::unique_ptr<remote::RedisClient> redis;  // the plain client (deploy.redis)
  std::unique_ptr<remote::Worker> worker;
  std::thread worker_thread;
  std::unique_ptr<api::v2::Scheduler> scheduler;
};

// Module initialisation: creates the queue client and registers the task names. Fails (with
// the line printed on standard output) only on an unusable Redis address.
bool NewTaskQueueServer(App& app);
// Adds the registration route to the server's table.
void RegisterSchedulerRoutes(App& app);
// Pings Redis and runs the worker on its own thread until the orderly stop; while Redis is away
// the worker waits and connects again, and the daemon goes on.
void StartWorker(App& app);
// The orderly stop of the shutdown routine.
void ShutdownWorker(App& app);

}  // namespace keelbox::app
