// The system's event log through the journal. The journal is the OS's, so a child
// process gets a private /run/systemd with a socket of our own where the journal's
// would be, and hands back the datagrams it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eventlog/cls_event_log.h"
#include "eventlog/event_log.h"

namespace kx {
namespace {

using Fields = std::map<std::string, std::string>;

constexpr int kCannotFake = 77;

// The journal's native protocol: NAME=value lines, or NAME, a line feed, a
// 64-bit little-endian length and the value for values holding line feeds.
Fields parseDatagram(const std::string& d) {
    Fields fields;
    std::size_t pos = 0;
    while (pos < d.size()) {
        const std::size_t lineEnd = d.find('\n', pos);
        if (lineEnd == std::string::npos) break;
        const std::string line = d.substr(pos, lineEnd - pos);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
            pos = lineEnd + 1;
            continue;
        }
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(d[lineEnd + 1 + i]);
        fields[line] = d.substr(lineEnd + 9, length);
        pos = lineEnd + 9 + length + 1;
    }
    return fields;
}

// In a child with its own mount namespace: listen where the journal listens, log
// an error and a warning, and write each datagram received to `out` (length first).
[[noreturn]] void logIntoFakeJournal(int out) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) ||
        mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0 ||
        mkdir("/run/systemd/journal", 0755) != 0)
        _exit(kCannotFake);
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        _exit(kCannotFake);

    QString error = "Status 2\r\non \"inventory.btr\"";
    QString warning = "plain";
    LogErrorEvent(error);
    LogWarningEvent(warning);
    reportEntry("KESTRIX", 4, 100, "completed",
                {{"DATA_FOLDER", "K:\\Data\\", {}}, {"RUN", {}, 7}, {"REASON", "a\nb", {}}});

    fcntl(sock, F_SETFL, O_NONBLOCK);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        const auto length = static_cast<std::uint32_t>(n);
        if (write(out, &length, sizeof length) != sizeof length ||
            write(out, buffer.data(), n) != n)
            _exit(1);
    }
    _exit(0);
}

TEST(JournalTest, EntriesCarryTheMessageSourcePriorityAndKestrixFields) {
    unsetenv("KESTRIX_EVENTLOG_FILE");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        logIntoFakeJournal(pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string received;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotFake) GTEST_SKIP() << "no mount namespace for a fake journal";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<Fields> entries;
    for (std::size_t pos = 0; pos + 4 <= received.size();) {
        std::uint32_t length;
        std::memcpy(&length, received.data() + pos, 4);
        entries.push_back(parseDatagram(received.substr(pos + 4, length)));
        pos += 4 + length;
    }
    ASSERT_EQ(entries.size(), 3u);
    const std::string header = terminalHeader().toStdString();
    EXPECT_EQ(entries[0]["MESSAGE"], header + "Status 2\r\non \"inventory.btr\"");
    EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "KESTRIX");
    EXPECT_EQ(entries[0]["PRIORITY"], "3");
    EXPECT_EQ(entries[0]["KESTRIX_EVENT_TYPE"], "1");
    EXPECT_EQ(entries[0]["KESTRIX_CATEGORY"], "0");
    EXPECT_EQ(entries[0]["KESTRIX_EVENT_ID"], "1");
    EXPECT_EQ(entries[1]["MESSAGE"], header + "plain");
    EXPECT_EQ(entries[1]["PRIORITY"], "4");
    EXPECT_EQ(entries[1]["KESTRIX_EVENT_TYPE"], "2");
    // An entry's own fields, a line break in a value too; information is priority 6.
    EXPECT_EQ(entries[2]["MESSAGE"], "completed");
    EXPECT_EQ(entries[2]["PRIORITY"], "6");
    EXPECT_EQ(entries[2]["KESTRIX_EVENT_ID"], "100");
    EXPECT_EQ(entries[2]["KESTRIX_DATA_FOLDER"], "K:\\Data\\");
    EXPECT_EQ(entries[2]["KESTRIX_RUN"], "7");
    EXPECT_EQ(entries[2]["KESTRIX_REASON"], "a\nb");
}

TEST(JournalTest, NoJournalMeansNoSource) {
    unsetenv("KESTRIX_EVENTLOG_FILE");
    if (access("/run/systemd/journal/socket", F_OK) == 0) GTEST_SKIP() << "a journal is running";
    EXPECT_EQ(systemEventLog().RegisterEventSource("", "KESTRIX"), 0);
}

}  // namespace
}  // namespace kx
