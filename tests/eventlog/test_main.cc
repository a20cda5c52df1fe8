// The event-log tests run in the default code page, with no entries going anywhere
// a test did not choose.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    unsetenv("KESTRIX_CODEPAGE");
    unsetenv("KESTRIX_EVENTLOG_FILE");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
