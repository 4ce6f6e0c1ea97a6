// The process-wide database lock.
#include "dbapi/DatabaseLock.h"

namespace database {

platform::ReentrantLock& DatabaseLock() {
  // Deliberately never destroyed: a statement or a listener call on another thread
  // may still take it while static objects are torn down at process end.
  static auto* lock = new platform::ReentrantLock();
  return *lock;
}

}  // namespace database
