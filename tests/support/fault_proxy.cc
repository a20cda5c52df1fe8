/*
 * Stands between PostgreSQL clients and a server on the loopback interface and breaks the traffic
 * at chosen points of the protocol. One thread polls the sockets, splits both byte streams into
 * messages and passes them on, unless a test has asked it to withhold a COMMIT's reply, to cut or
 * to stall. Requests are set under a mutex and a byte on a pipe wakes the thread; the caller waits
 * until the thread has taken them up. A test therefore arms a fault first and then lets its client
 * send the statement.
 */
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kx::test {
namespace {

// The protocol's request codes of a first message that is not a startup message.
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssRequest = 80877104;

// Reads four bytes in network order, through memcpy because `at` may not be aligned for a 32-bit
// integer. The caller makes sure that four bytes are there.
std::uint32_t big32(const char* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The statement text a client message carries: a simple query's, or a Parse's.
std::string statementOf(const std::string& message) {
    // A type byte and a four-byte length come before the body, hence the offset of 5.
    if (message.size() < 6) return {};
    const char* body = message.data() + 5;
    const std::size_t length = message.size() - 5;
    if (message[0] == 'Q') return std::string(body, strnlen(body, length));
    if (message[0] == 'P') {
        // A Parse body holds the statement's name, a zero byte, then the query: after the name
        // "s1" the query starts at body + 3, after an empty name at body + 1.
        const std::size_t name = strnlen(body, length);
        if (name + 1 >= length) return {};
        return std::string(body + name + 1, strnlen(body + name + 1, length - name - 1));
    }
    return {};
}

// Judges by the first word alone, in either case: "  commit;" gives COMMIT and matches, as does
// END, PostgreSQL's other word for it. A statement that opens with a comment gives an empty word
// and does not match.
bool isCommit(const std::string& statement) {
    std::string word;
    for (char c : statement) {
        if (std::isspace(static_cast<unsigned char>(c)) && word.empty()) continue;
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word == "COMMIT" || word == "END";
}

// What is read from one side moves, a whole message at a time, from its `in` to the other side's
// `out`.
struct Side {
    int fd = -1;
    std::string in;   // read, not yet parsed into messages
    std::string out;  // to be written to this side
};

struct Connection {
    Side client, server;
    bool started = false;        // the client's startup message went through
    bool commitPending = false;  // its COMMIT's reply is to be withheld
    bool held = false;           // stalled alone: nothing passes until the resume
    // Nothing more passes; run() closes both sockets and drops the entry on its next turn.
    bool dead = false;
};

using AfterCut = FaultProxy::AfterCut;

}  // namespace

struct FaultProxy::Loop {
    int listener = -1;
    int wake[2] = {-1, -1};
    int serverPort = 0;
    std::thread thread;

    std::mutex mutex;  // guards the requests below
    std::condition_variable seen;
    std::uint64_t asked = 0;  // requests made, and those the loop has taken up
    std::uint64_t taken = 0;
    bool stopping = false;
    bool stalled = false;
    bool withholdArmed = false;
    int commitsToPass = 0;
    AfterCut afterWithheld = AfterCut::PassOn;
    bool cutAllRequested = false;
    std::string cutNeedle;
    AfterCut afterNeedleCut = AfterCut::PassOn;
    std::string stallNeedle;
    int stallNeedlesToPass = 0;
    FaultProxy::Stalls stallWhat = FaultProxy::Stalls::Everything;
    bool releaseHeld = false;
    bool heldBack = false;  // a message read is held back by a stall: pass it at the resume

    std::list<Connection> connections;  // the loop's own

    void poke() {
        const char c = 0;
        // A pipe too full to take the byte already holds one that wakes the loop.
        [[maybe_unused]] const ssize_t written = ::write(wake[1], &c, 1);
    }

    // Makes a request under the lock and returns once the loop has taken it up: nothing
    // it passes on afterwards goes against it.
    template <typename Change>
    void request(Change change) {
        // Not for the loop's own thread, which would wait here for itself.
        std::unique_lock lock(mutex);
        change();
        if (!thread.joinable()) return;  // not listening: nothing to pass on
        // The request's number: with asked at 4 this one is 5, and the wait ends once the loop has
        // set taken to 5 or more.
        const std::uint64_t mine = ++asked;
        poke();
        seen.wait(lock, [&] { return taken >= mine || stopping; });
    }

    // Under the lock.
    void cut(Connection& c, std::atomic<int>& counter, AfterCut then) {
        // Counts a connection once, however many requests hit it. The sockets stay open until
        // run() comes round, so the loop never works on a closed descriptor.
        if (c.dead) return;
        c.dead = true;
        ++counter;
        if (then == AfterCut::Stall) stalled = true;
    }

    // The client's bytes, message by message: what passes, what is answered here, where
    // the connection is cut, and where everything stalls (false then).
    bool fromClient(Connection& c, std::atomic<int>& cutCounter) {
        std::string& in = c.client.in;
        while (!c.dead) {
            if (!c.started) {
                // The first message has no type byte: four bytes of length, which count
                // themselves, then a four-byte code, so 8 is the least it can be.
                if (in.size() < 8) return true;
                const std::uint32_t length = big32(in.data());
                if (length < 8 || in.size() < length) return true;
                const std::uint32_t code = big32(in.data() + 4);
                if (code == kSslRequest || code == kGssRequest) {
                    c.client.out += 'N';  // no TLS here: the proxy must read the messages
                } else {
                    c.server.out.append(in, 0, length);
                    c.started = true;
                }
                // After an 'N' the connection is still not started: the client goes on with its
                // startup message on the same socket, read by the same branch.
                in.erase(0, length);
                continue;
            }
            if (in.size() < 5) return true;
            // The length counts itself but not the type byte: a message with length 13 takes 14
            // bytes.
            const std::size_t total = 1 + big32(in.data() + 1);
            if (in.size() < total) return true;
            const std::string message = in.substr(0, total);
            {
                std::lock_guard guard(mutex);
                if (!cutNeedle.empty() && message.find(cutNeedle) != std::string::npos) {
                    // Cleared, so that one request cuts one connection. The matching message
                    // itself is not passed on.
                    cutNeedle.clear();
                    // What the client sent before it passes: a COMMIT ahead of it in the
                    // same pipeline reaches the server.
                    flush(c.server);
                    cut(c, cutCounter, afterNeedleCut);
                    return !stalled;
                }
                // The count goes down only on a match: with 2 to pass, the first two matching
                // messages find 2 and 1 and go through, the third finds 0 and stalls.
                if (!stallNeedle.empty() && message.find(stallNeedle) != std::string::npos &&
                    stallNeedlesToPass-- == 0) {
                    // Left where it is: it goes on at the resume.
                    stallNeedle.clear();
                    heldBack = true;
                    if (stallWhat == FaultProxy::Stalls::Everything) {
                        stalled = true;
                    } else {
                        c.held = true;
                    }
                    return false;
                }
                // Counted over all connections together. The chosen COMMIT still goes to the
                // server; only its reply is kept back, in fromServer().
                if (withholdArmed && isCommit(statementOf(message)) && commitsToPass-- == 0) {
                    withholdArmed = false;
                    c.commitPending = true;
                }
            }
            in.erase(0, total);
            c.server.out += message;
        }
        return true;
    }

    void fromServer(Connection& c, std::atomic<int>& withheld, std::atomic<int>& cutCounter) {
        std::string& in = c.server.in;
        while (!c.dead) {
            if (in.size() < 5) return;
            const std::size_t total = 1 + big32(in.data() + 1);
            if (in.size() < total) return;
            if (c.commitPending) {
                // The command tag follows the five header bytes. The client sees its connection
                // end without learning that the server has committed.
                if (in[0] == 'C' && in.compare(5, 6, "COMMIT") == 0) {
                    ++withheld;
                    std::lock_guard guard(mutex);
                    cut(c, cutCounter, afterWithheld);
                    return;
                }
                if (in[0] == 'E') c.commitPending = false;  // it did not commit
            }
            c.client.out.append(in, 0, total);
            in.erase(0, total);
        }
    }

    void accept() {
        // Takes one client a turn; others waiting keep the listener readable, so the next poll
        // returns at once for them.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(serverPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        // Only now, so that the connect above blocks until it has succeeded or failed.
        nonBlocking(server);
        // Small messages go out at once instead of waiting for earlier ones to be acknowledged.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection& c = connections.emplace_back();
        c.client.fd = client;
        c.server.fd = server;
    }

    // Reads what `side` has; false at its end or on an error.
    static bool readInto(Side& side) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(side.fd, buffer, sizeof buffer);
            if (n > 0) {
                side.in.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing more to read for now is no failure; a read of 0 bytes is the peer's end and
            // gives false.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    static bool flush(Side& side) {
        while (!side.out.empty()) {
            // MSG_NOSIGNAL: a peer that has gone gives an error here instead of a SIGPIPE that
            // would end the test program.
            const ssize_t n = ::send(side.fd, side.out.data(), side.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                side.out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A full socket counts as success: the rest stays in `out`, and run() then polls for
            // POLLOUT.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

    void run(std::atomic<int>& withheld, std::atomic<int>& cutCounter) {
        for (;;) {
            bool stall, passHeld = false;
            {
                std::lock_guard guard(mutex);
                if (stopping) break;
                stall = stalled;
                // Taken only when not stalled, so the mark lasts through a stall and is used on
                // the first turn after the resume.
                if (!stall) std::swap(passHeld, heldBack);
                if (releaseHeld) {
                    releaseHeld = false;
                    // The exchange stands before the ||, so that each connection's hold is cleared
                    // even when passHeld is already true.
                    for (Connection& c : connections)
                        passHeld = std::exchange(c.held, false) || passHeld;
                }
                if (cutAllRequested) {
                    cutAllRequested = false;
                    for (Connection& c : connections) cut(c, cutCounter, AfterCut::PassOn);
                }
                // Changes are made under this same mutex, so whatever was asked up to here is in
                // force for this turn.
                taken = asked;
            }
            seen.notify_all();
            // Done before the stall is looked at, so a connection cut with AfterCut::Stall is
            // still closed while the rest stands still.
            for (auto it = connections.begin(); it != connections.end();) {
                if (!it->dead) {
                    ++it;
                    continue;
                }
                ::shutdown(it->client.fd, SHUT_RDWR);
                ::close(it->client.fd);
                ::close(it->server.fd);
                it = connections.erase(it);
            }
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
            // In a stall the wake pipe alone is polled. A client that connects meanwhile waits in
            // the listen backlog until the resume.
            if (!stall) {
                fds.push_back({listener, POLLIN, 0});
                for (Connection& c : connections) {
                    for (Side* s : {&c.client, &c.server}) {
                        // A held connection's sockets are not looked at (poll skips -1).
                        fds.push_back({c.held ? -1 : s->fd,
                                       static_cast<short>(POLLIN | (s->out.empty() ? 0 : POLLOUT)),
                                       0});
                    }
                }
            }
            // What was held back has been read already: no socket will say it is there.
            if (::poll(fds.data(), fds.size(), passHeld ? 0 : -1) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                char drained[64];
                while (::read(wake[0], drained, sizeof drained) > 0) {
                }
            }
            // `fds` holds just the wake pipe in this case; the code below indexes the listener and
            // the connections.
            if (stall) continue;
            // Entry 0 is the wake pipe, 1 the listener, then two for each connection in list
            // order.
            std::size_t at = 2;
            for (Connection& c : connections) {
                if (at + 1 >= fds.size()) break;  // accepted after the poll was set up
                const short clientEvents = fds[at++].revents;
                const short serverEvents = fds[at++].revents;
                // Skipped only after both its entries are consumed, or the next connection would
                // get the wrong events.
                if (c.held) continue;
                // A side that ends by itself is marked here and not through cut(), so it is not
                // counted as cut.
                if ((clientEvents & (POLLIN | POLLHUP | POLLERR)) && !readInto(c.client)) {
                    c.dead = true;
                }
                if ((serverEvents & (POLLIN | POLLHUP | POLLERR)) && !readInto(c.server)) {
                    c.dead = true;
                }
                // Once stalled, nothing more passes, on this connection (held) or the others.
                if (!fromClient(c, cutCounter)) {
                    // A connection held alone leaves the others running; a general stall ends the
                    // turn for all.
                    if (c.held) continue;
                    break;
                }
                fromServer(c, withheld, cutCounter);
                if (!c.dead && (!flush(c.server) || !flush(c.client))) c.dead = true;
                // The stall may have come from fromServer() or from a test's thread since this
                // turn began.
                std::lock_guard guard(mutex);
                if (stalled) break;
            }
            if (fds[1].revents & POLLIN) accept();
        }
        for (Connection& c : connections) {
            ::close(c.client.fd);
            ::close(c.server.fd);
        }
        connections.clear();
    }
};

FaultProxy::FaultProxy(int serverPort) : loop_(std::make_unique<Loop>()) {
    Loop& l = *loop_;
    l.serverPort = serverPort;
    // On a failure here or below no thread is started, and request() then returns without waiting.
    if (::pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    l.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (l.listener < 0 || ::bind(l.listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(l.listener, 64) != 0 ||
        ::getsockname(l.listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return;
    }
    // Bound to port 0, so the system picked a free one, which getsockname() has told.
    port_ = ntohs(at.sin_port);
    // Started last, once the listener is ready. It uses this object's counters, so the destructor
    // must join it before they go.
    l.thread = std::thread([this] { loop_->run(withheld_, cut_); });
}

FaultProxy::~FaultProxy() {
    Loop& l = *loop_;
    {
        std::lock_guard guard(l.mutex);
        l.stopping = true;
    }
    l.seen.notify_all();
    l.poke();
    // Joined before the descriptors are closed, since the loop polls them until it ends.
    if (l.thread.joinable()) l.thread.join();
    for (int fd : {l.listener, l.wake[0], l.wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// Gives the proxy's own port, not the server's, so that the client's traffic passes through here.
std::string FaultProxy::url(const std::string& database) const {
    return "postgresql://kestrix@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

// With passFirst 0 the next COMMIT is the one; with 1 the next goes through and the one after it
// loses its reply.
void FaultProxy::withholdNextCommitReply(int passFirst, AfterCut then) {
    loop_->request([&] {
        loop_->withholdArmed = true;
        loop_->commitsToPass = passFirst;
        loop_->afterWithheld = then;
    });
}

void FaultProxy::cutWhenClientSends(const std::string& bytes, AfterCut then) {
    loop_->request([&] {
        loop_->cutNeedle = bytes;
        loop_->afterNeedleCut = then;
    });
}

// The bytes must lie within a single message; a match spread over two is not seen.
void FaultProxy::stallWhenClientSends(const std::string& bytes, int passFirst, Stalls what) {
    loop_->request([&] {
        loop_->stallNeedle = bytes;
        loop_->stallNeedlesToPass = passFirst;
        loop_->stallWhat = what;
    });
}

void FaultProxy::stall() {
    loop_->request([this] { loop_->stalled = true; });
}

// Ends both kinds of stall. The message held back is parsed again and now passes, its needle
// having been cleared when it matched.
void FaultProxy::resume() {
    loop_->request([this] {
        loop_->stalled = false;
        loop_->releaseHeld = true;
    });
}

void FaultProxy::cutAll() {
    loop_->request([this] { loop_->cutAllRequested = true; });
}

}  // namespace kx::test
