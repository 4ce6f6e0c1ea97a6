// The process-wide re-entrant database lock. It serialises every database statement
// (StartSQL .. FinishSQL), the liveness test, the before-disconnect handler, the
// creation and freeing of settings readers and the event listener's registering,
// queueing and cancelling. The listener's callback must never take it: the client
// library runs the callback holding an internal mutex that the cancel and the
// queueing (done under this lock) also take, so the two threads would deadlock.
#pragma once

#include "platform/ReentrantLock.h"

namespace database {

// Created at first use (process start for practical purposes), never destroyed
// before the process ends. Thread rule: any thread.
platform::ReentrantLock& DatabaseLock();

}  // namespace database
