// Everything of the asynchronous runtime in one include. Each header describes its own use:
//   runtime.hpp   Runtime, Task<T>, Executor, run_blocking, block_on
//   spawn.hpp     spawn -> JoinHandle<T> (join, abort, detach), JoinError, AbortHandle
//   timeout.hpp   with_timeout / with_timeout_detached -> std::expected<T, Elapsed>
//   clock.hpp     Clock, steady_clock(), ManualClock for tests
//   notify.hpp    Notify (notify_one with one remembered wake-up, notify_waiters, notified())
//   mutex.hpp     AsyncMutex (FIFO, Guard, try_lock, cancellable lock)
//   broadcast.hpp Broadcast<T> (capacity, Lagged, Closed)
//   watch.hpp     Watch<T> (latest value, changed())
//   mpsc.hpp      Mpsc<T>::channel(capacity) (bounded, counted senders, cancellation-safe)
//   oneshot.hpp   OneShot<T>::channel()
//   test_support.hpp  testing::Loop, a single-threaded context that tests step by hand
#pragma once

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
