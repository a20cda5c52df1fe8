// clsEventLog and the two recording procedures, against a recording event log.
#include "eventlog/cls_event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "platform/module.h"

namespace kx {
namespace {

// 67 characters: the opening line break is 2, the five labels with their line breaks are 16, 15,
// 8, 11 and 13, and the blank line at the end is 2.
const std::string kHeader =
    "\r\nStore Number :\r\nTerminal ID :\r\nTSID :\r\nDateset :\r\nUserlevel :\r\n\r\n";

// One call to the log. Arguments that a function does not take keep their defaults, so a
// "deregister" call has an empty source and type 0.
struct Call {
    std::string what{};  // "register", "report" or "deregister"
    EventSourceHandle handle = 0;
    std::string server{}, source{}, text{};
    std::uint16_t type = 0, category = 0;
    std::uint32_t eventId = 0;
};

// Records every call in order; answers as told.
class RecordingEventLog : public EventLogApi {
public:
    // Set to 0 to play a registration that failed.
    EventSourceHandle registerGives = 42;
    bool reportAccepts = true;
    std::vector<Call> calls;

    EventSourceHandle RegisterEventSource(const std::string& server,
                                          const std::string& source) override {
        calls.push_back(
            {.what = "register", .handle = registerGives, .server = server, .source = source});
        return registerGives;
    }
    bool ReportEvent(EventSourceHandle h, std::uint16_t type, std::uint16_t category,
                     std::uint32_t eventId, const std::string& text) override {
        calls.push_back({.what = "report",
                         .handle = h,
                         .text = text,
                         .type = type,
                         .category = category,
                         .eventId = eventId});
        // Handle 0 is refused whatever reportAccepts says, so a failed registration leads to a
        // failed report without further setup.
        return h != 0 && reportAccepts;
    }
    bool DeregisterEventSource(EventSourceHandle h) override {
        calls.push_back({.what = "deregister", .handle = h});
        return true;
    }

    // Returns a reference into calls, which is valid until the next recorded call or a clear; copy
    // the result to keep it longer.
    const Call& onlyReport() const {
        const Call* found = nullptr;
        for (const Call& c : calls)
            if (c.what == "report") {
                EXPECT_EQ(found, nullptr) << "more than one entry";
                found = &c;
            }
        EXPECT_NE(found, nullptr);
        return *found;
    }
    std::vector<std::string> sequence() const {
        std::vector<std::string> seq;
        for (const Call& c : calls) seq.push_back(c.what);
        return seq;
    }
};

class ClsEventLogTest : public ::testing::Test {
protected:
    RecordingEventLog log;
    // Declared after log, so it is destroyed first and the service stops pointing at log before
    // log goes.
    ScopedService<EventLogApi> useLog{eventLogService(), log};
};

using Seq = std::vector<std::string>;

TEST(TerminalHeaderTest, IsTheSixtySevenCharactersOfEmptyLabels) {
    const QString header = terminalHeader();
    EXPECT_EQ(header.size(), 67);
    EXPECT_EQ(header.toStdString(), kHeader);
}

// LogErrorEvent changes its argument: the header is put in front of the caller's message, and that
// same text is reported. With an empty message the header is left alone.
TEST_F(ClsEventLogTest, EmptyMessageGivesTheHeaderAloneAsAnErrorEntryUnderKestrix) {
    QString message;
    LogErrorEvent(message);

    EXPECT_EQ(message.toStdString(), kHeader);
    ASSERT_EQ(log.sequence(), (Seq{"register", "report", "deregister"}));
    EXPECT_EQ(log.calls[0].server, "");
    EXPECT_EQ(log.calls[0].source, "KESTRIX");
    const Call& entry = log.calls[1];
    EXPECT_EQ(entry.handle, 42);
    EXPECT_EQ(entry.type, 1);
    EXPECT_EQ(entry.category, 0);
    EXPECT_EQ(entry.eventId, 1u);
    EXPECT_EQ(entry.text, kHeader);
    EXPECT_EQ(entry.text.size(), 67u);
    // The last label's line break and the blank line after it: 67 - 4 = 63.
    EXPECT_EQ(entry.text.substr(63), "\r\n\r\n");
    EXPECT_EQ(log.calls[2].handle, 42);
}

TEST_F(ClsEventLogTest, TheTitleNeverReachesTheEntry) {
    clsEventLog writer;
    writer.setSource("KESTRIX");
    QString title = "ZebraTitle";
    QString message = "Status 3 on inventory.btr";
    std::int32_t type = 4;

    // Log answers -1 for success and 0 for failure, not 1 and 0. It also adds no header; the text
    // arrives as given, because the header comes from LogErrorEvent and LogWarningEvent.
    EXPECT_EQ(writer.Log(title, message, type), -1);

    for (const Call& c : log.calls) {
        EXPECT_EQ(c.source.find("Zebra"), std::string::npos);
        EXPECT_EQ(c.text.find("Zebra"), std::string::npos);
    }
    EXPECT_EQ(log.onlyReport().text, "Status 3 on inventory.btr");
    EXPECT_EQ(log.onlyReport().type, 4);
}

TEST_F(ClsEventLogTest, ErrorAndWarningEntriesDifferOnlyInType) {
    QString forError = "\r\r:BtrieveError: 12-21-2021/14:03:59 Status 84";
    QString forWarning = forError;
    LogErrorEvent(forError);
    // A copy, because the clear below destroys the recorded call. Without that clear onlyReport
    // would find two entries and fail.
    const Call error = log.onlyReport();
    log.calls.clear();
    LogWarningEvent(forWarning);
    const Call warning = log.onlyReport();

    EXPECT_EQ(forError, forWarning);
    EXPECT_EQ(error.type, 1);
    EXPECT_EQ(warning.type, 2);
    EXPECT_EQ(error.handle, warning.handle);
    EXPECT_EQ(error.category, warning.category);
    EXPECT_EQ(error.eventId, warning.eventId);
    EXPECT_EQ(error.text, warning.text);
    EXPECT_EQ(error.text, kHeader + "\r\r:BtrieveError: 12-21-2021/14:03:59 Status 84");
    EXPECT_EQ(log.calls[0].source, "KESTRIX");
}

// The result is that of the report, yet the handle has to be released on this path too, or it
// would leak.
TEST_F(ClsEventLogTest, ARefusedEntryGivesFalseAndStillReleasesTheHandle) {
    log.reportAccepts = false;
    clsEventLog writer;
    QString title, message = "x";
    std::int32_t type = 1;

    EXPECT_EQ(writer.Log(title, message, type), 0);
    EXPECT_EQ(log.sequence(), (Seq{"register", "report", "deregister"}));
}

// Log does not stop at handle 0: it still makes the report, which fails and gives the 0 result.
// Releasing is skipped since there is no handle to give back.
TEST_F(ClsEventLogTest, AFailedRegistrationStillReportsWithHandleZeroAndReleasesNothing) {
    log.registerGives = 0;
    clsEventLog writer;
    QString title, message = "x";
    std::int32_t type = 2;

    EXPECT_EQ(writer.Log(title, message, type), 0);
    ASSERT_EQ(log.sequence(), (Seq{"register", "report"}));
    EXPECT_EQ(log.calls[1].handle, 0);
    EXPECT_EQ(log.calls[1].text, "x");
}

// The text is converted to single bytes before it reaches the log. é becomes 0xE9 and € becomes
// 0x80, while a character without a place in the code page becomes one "?", so the length in
// characters is kept.
TEST_F(ClsEventLogTest, TextReachesTheLogInTheCodePage) {
    QString message = QString::fromUtf8("Caf\u00e9 \u2192 \u65e5 \u20ac");
    LogWarningEvent(message);
    // Windows-1252: é and € exist, the arrow and the ideograph do not.
    EXPECT_EQ(log.onlyReport().text, kHeader + "Caf\xe9 ? ? \x80");
}

// Without setSource, Source() falls back to the executable's name instead of registering an empty
// source.
TEST_F(ClsEventLogTest, ANeverSetSourceWritesUnderTheProgramsName) {
    clsEventLog writer;
    EXPECT_EQ(writer.Source(), executableName());
    EXPECT_FALSE(writer.Source().isEmpty());
    QString title, message = "m";
    std::int32_t type = 1;
    writer.Log(title, message, type);
    EXPECT_EQ(log.calls[0].source, executableName().toStdString());
}

// A log whose functions fail as a missing event-log service would.
class ThrowingEventLog : public RecordingEventLog {
public:
    // Fails at the first step of writing an entry, before a handle exists.
    EventSourceHandle RegisterEventSource(const std::string&, const std::string&) override {
        throw std::runtime_error("event log unavailable");
    }
};

// The header has to be in the message even though logging threw, so callers can go on using the
// changed text whether or not the log worked.
TEST(LogErrorEventTest, EveryFailureIsIgnoredAndTheMessageStillReplaced) {
    ThrowingEventLog failing;
    QString message = "m";
    {
        ScopedService useFailing(eventLogService(), failing);
        EXPECT_NO_THROW(LogErrorEvent(message));
    }
    EXPECT_EQ(message.toStdString(), kHeader + "m");
}

// The counterpart of the test above: Log lets the exception through, so the catching is done in
// LogErrorEvent. Code that calls Log directly must handle it.
TEST(ClsEventLogLogTest, PassesAFailureInsideTheLogToItsCaller) {
    ThrowingEventLog failing;
    ScopedService useFailing(eventLogService(), failing);
    clsEventLog writer;
    QString title, message = "m";
    std::int32_t type = 1;
    EXPECT_THROW(writer.Log(title, message, type), std::runtime_error);
}

}  // namespace
}  // namespace kx
