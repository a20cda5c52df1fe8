#pragma once
// A TCP proxy between the programs under test and the private PostgreSQL server, that
// fails the link the way a network or a stuck server does, at a point the test chooses:
// it withholds the server's reply to a COMMIT (the server has committed; the client
// never hears it), cuts a connection when a client sends a statement, stalls (the
// connections stay open, nothing passes: at once, or when a client sends a statement),
// or cuts every connection. A cut can leave the proxy stalled, so that a client that
// connects again to learn what became of its work cannot. It reads the protocol's message framing
// to find those points, and answers a client's request for TLS with "no" itself so that it can read
// it.
//
//   kx::test::FaultProxy proxy(pg.port());
//   const std::string url = proxy.url(db);   // postgresql://kestrix@127.0.0.1:PROXY/db
//   proxy.withholdNextCommitReply();
//
// It runs in a thread of its own; its calls may come from any thread.

#include <atomic>
#include <memory>
#include <string>

namespace kx::test {

class FaultProxy {
public:
    // Listens on 127.0.0.1 at a free port and passes every connection on to
    // 127.0.0.1:`serverPort`. listening() says whether it could.
    explicit FaultProxy(int serverPort);
    // Closes every connection and stops.
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    // The libpq URI of `database` through the proxy, for the role kestrix.
    std::string url(const std::string& database) const;

    // What the proxy does once it has cut a connection for one of the faults below: go
    // on passing, or stall as stall() does.
    enum class AfterCut { PassOn, Stall };

    // The COMMITs that clients send from now on pass, `passFirst` of them with their
    // replies; the next is passed to the server too, and where the server answers that
    // it committed, that connection is cut instead of the answer passed on. Once: armed
    // again by calling again.
    void withholdNextCommitReply(int passFirst = 0, AfterCut then = AfterCut::PassOn);
    // How many COMMIT replies were withheld so far.
    int commitsWithheld() const { return withheld_.load(); }
    // The next message a client sends that holds `bytes` (the text of a statement, say)
    // is not passed on, those it sent before it are: its connection is cut there. Once.
    void cutWhenClientSends(const std::string& bytes, AfterCut then = AfterCut::PassOn);
    // What a stall at a client's message holds: everything (as stall() does), or that
    // client's connection alone, the others passing and new ones made.
    enum class Stalls { Everything, ThatConnection };
    // Messages a client sends that hold `bytes` pass, `passFirst` of them; at the next the
    // proxy stalls, that message held back until resume(). Once.
    void stallWhenClientSends(const std::string& bytes, int passFirst = 0,
                              Stalls what = Stalls::Everything);
    // From now on nothing passes in either direction, and the connections stay open,
    // until resume(); new connections wait likewise.
    void stall();
    void resume();
    // Cuts every connection open now.
    void cutAll();
    // Connections cut by the proxy so far, for any of the reasons above.
    int connectionsCut() const { return cut_.load(); }

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    int port_ = 0;
    std::atomic<int> withheld_{0};
    std::atomic<int> cut_{0};
};

}  // namespace kx::test
