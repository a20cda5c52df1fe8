// The one way a test replaces a process-wide service, and the environment read once.
#include "platform/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "platform/environment.h"

namespace kx {
namespace {

struct Greeter {
    virtual ~Greeter() = default;
    virtual std::string greet() const { return "default"; }
};

struct Named : Greeter {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string greet() const override { return name; }
    std::string name;
};

TEST(ScopedService, NestedReplacementsGiveBackWhatStoodBeforeInTurn) {
    Greeter standard;
    Service<Greeter> service(standard);
    Named outer("outer"), inner("inner");
    {
        ScopedService useOuter(service, outer);
        EXPECT_EQ(service.get().greet(), "outer");
        {
            ScopedService useInner(service, inner);
            EXPECT_EQ(service.get().greet(), "inner");
        }
        EXPECT_EQ(service.get().greet(), "outer");
    }
    EXPECT_EQ(&service.get(), &standard);
}

TEST(ScopedService, AFunctionReplacementIsKeptByTheGuardWhileItLives) {
    using Hook = std::function<int()>;
    Hook none;
    Service<Hook> service(none);
    {
        int calls = 0;
        ScopedService counting(service, [&calls] { return ++calls; });
        EXPECT_EQ(service.get()(), 1);
        EXPECT_EQ(service.get()(), 2);
    }
    EXPECT_FALSE(service.get());
}

// Variables set, set empty or unset, as a shell leaves them.
TEST(Environment, ReadsEachVariableAndTakesAnEmptyOneForUnset) {
    struct Case {
        const char* name;
        const char* value;  // nullptr: unset
        std::string codePage, eventLogFile;
        bool displayNamed;
    } cases[] = {
        {"KESTRIX_CODEPAGE", "KOI8-R", "KOI8-R", "", false},
        {"KESTRIX_CODEPAGE", "", "", "", false},
        {"KESTRIX_EVENTLOG_FILE", "/tmp/events.jsonl", "", "/tmp/events.jsonl", false},
        {"DISPLAY", ":0", "", "", true},
        {"WAYLAND_DISPLAY", "wayland-0", "", "", true},
        {"QT_QPA_PLATFORM", "offscreen", "", "", true},
        {"DISPLAY", "", "", "", false},
        {"DISPLAY", nullptr, "", "", false},
    };
    const char* const all[] = {"KESTRIX_CODEPAGE", "KESTRIX_EVENTLOG_FILE", "DISPLAY",
                               "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        for (const char* name : all) unsetenv(name);
        if (c.value) setenv(c.name, c.value, 1);
        const Environment e = Environment::read();
        EXPECT_EQ(e.codePage, c.codePage);
        EXPECT_EQ(e.eventLogFile, c.eventLogFile);
        EXPECT_EQ(e.displayNamed, c.displayNamed);
    }
    for (const char* name : all) unsetenv(name);
}

TEST(Environment, IsReadOnceSoLaterChangesAreNotSeen) {
    const std::string atStart = environment().eventLogFile;
    setenv("KESTRIX_EVENTLOG_FILE", (atStart + "-changed").c_str(), 1);
    EXPECT_EQ(environment().eventLogFile, atStart);
    if (atStart.empty()) {
        unsetenv("KESTRIX_EVENTLOG_FILE");
    } else {
        setenv("KESTRIX_EVENTLOG_FILE", atStart.c_str(), 1);
    }
}

}  // namespace
}  // namespace kx
