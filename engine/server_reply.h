#pragma once
// How long this process waits for a PostgreSQL server's answer (server_file.h), and who
// hears of a long wait. The engine prints nothing itself: a program that has somewhere
// to say it (the batch run's standard error) installs an observer.

#include <functional>
#include <string>

namespace kx {

// A server that keeps the connection open but answers nothing (a hung process, a stalled
// link, a synchronous standby that is gone) is given up on after this long, as long as
// the connection's own tcp_user_timeout gives a peer that vanished.
inline constexpr int kDefaultServerReplyMs = 30'000;

// Every round trip to a server (a connect, a statement, a commit) waits at most
// `ms` for its answer, and a statement that may wait for a record's lock that much
// longer again; then the connection is dropped and the operation gives 2 with the
// reason. The server is told the same bound (statement_timeout). A connect waits at most
// 10 s. For every connection this process opens from now on; 0 or less is the default.
void setServerReplyWait(int ms);
int serverReplyWait();

// A round trip that has waited a few seconds for its answer: told then, every further
// ten seconds, and once more when the answer comes (`answered`) or the wait is given up
// (`gaveUp`). From the thread that waits.
struct ServerWait {
    std::string server;  // the URI without its password
    int waitedMs = 0;
    int limitMs = 0;  // when it is given up
    bool answered = false;
    bool gaveUp = false;
};
using ServerWaitObserver = std::function<void(const ServerWait&)>;
// Replaces the observer (none: nobody is told).
void setServerWaitObserver(ServerWaitObserver observer);

}  // namespace kx
