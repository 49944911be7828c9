#pragma once

#include <chrono>

namespace keelbox::db {

// How long a statement waits for a lock that another connection or program holds on the SQLite
// file before it fails with "database is locked".
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};

// Sets that wait for the statements of the calling thread (kDefaultLockWait unless set). A
// thread that serves many clients at once waits less, so that a lock held elsewhere for long
// (another program in a transaction) fails its writes soon instead of stalling every client.
void SetThreadLockWait(std::chrono::milliseconds limit);

}  // namespace keelbox::db
