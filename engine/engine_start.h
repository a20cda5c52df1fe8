#pragma once
// What the engine sets up for the whole process. A program that uses the engine calls
// startEngine() once, at the top of main(), before it starts a thread or opens a record
// file; costupdater, kxutil, the benchmarks and the test programs do.
//
// It does two things:
//
// 1. The write queue's wake-up signal (engine/write_queue.h). A writer waiting for its
//    turn blocks in fcntl(F_OFD_SETLKW); a per-thread timer interrupts that call every
//    10 ms so that the wait ends at its deadline. The timer sends the real-time signal
//    SIGRTMAX - 2 to the waiting thread alone, and startEngine() installs a handler for
//    it that does nothing, without SA_RESTART, so that the blocked call returns EINTR.
//    Sending a timer's signal to one thread (SIGEV_THREAD_ID) needs the kernel's
//    sigev_notify_thread_id, which glibc (2.36, ours) names only by its private field
//    `_sigev_un._tid` of struct sigevent; the write queue sets that field. A program
//    embedding the engine must therefore not:
//      - install its own handler for SIGRTMAX - 2, or give it SA_RESTART or SIG_IGN
//        (the waits would no longer end at their deadline, or the signal would end the
//        process if the action went back to the default);
//      - send SIGRTMAX - 2 itself, or use it for a timer or sigqueue of its own;
//      - take it with sigwait, sigwaitinfo or a signalfd in another thread.
//    Blocking it, in every thread too, is fine: the wait unblocks it in its own thread
//    while it waits and blocks it again after.
//
// 2. libsodium (sodium_init), which the journal's digests use: it picks the fastest
//    code for this processor once and makes the library safe to use from several
//    threads.
//
// Without startEngine() nothing breaks: a writer's wait then tries the lock again every
// millisecond instead of sleeping in the kernel (so it neither blocks past its deadline
// nor dies of an unhandled signal), and libsodium gives the same digests by its
// portable code. No part of the engine installs anything by itself.

namespace kx {

// Sets up what is listed above; a second call does nothing. Thread-safe.
void startEngine();

// True once startEngine() has run.
bool engineStarted();

// The signal the write queue's timer sends (SIGRTMAX - 2).
int writeQueueSignal();

}  // namespace kx
