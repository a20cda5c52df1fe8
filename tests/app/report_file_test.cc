// A report's temporary left by a writer that is gone (killed) is removed by the next
// report to the same name; one a live writer holds, and names that are not a report's
// temporary, are left.

#include "app/report_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/change_list.h"
#include "tests/support/temp_folder.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A writer in a process of its own, between open() and commit(): its temporary made
// and locked. Gives its pid; it waits until killed.
pid_t writerHeldOpen(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ReportFile report;
        QString why;
        const char ok = report.open(QString::fromStdString(path), &why) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool told = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
    return told ? pid : -1;
}

// A report as the runs write it: their header line first, which is what lets a later
// report be written over it.
bool writeReport(const std::string& path, const std::string& row) {
    const std::string text = csvHeader().toStdString() + "\r\n" + row;
    ReportFile report;
    QString why;
    return report.open(QString::fromStdString(path), &why) &&
           report.write(text.data(), text.size()) && report.commit(&why);
}

TEST(ReportFileTest, TheNextReportRemovesTemporariesOfWritersThatAreGoneAndNoOther) {
    const test::TempFolder folder;
    const std::string path = folder.file("R.csv");
    // A live writer, and one killed holding its temporary.
    const pid_t live = writerHeldOpen(path);
    ASSERT_GT(live, 0);
    const pid_t killed = writerHeldOpen(path);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    const std::vector<std::string> held = entries(folder.path());
    ASSERT_EQ(held.size(), 2u);
    // Names that only look alike: another report's, a capital letter, a backup's.
    for (const char* name : {".S.csv.abc", ".R.csv.ABC", ".R.csv.abc~", "R.csv.old"}) {
        std::ofstream(folder.file(name)) << "kept";
    }

    ASSERT_TRUE(writeReport(path, "a report\n"));
    std::vector<std::string> left = entries(folder.path());
    const std::vector<std::string> expected_others = {".R.csv.ABC", ".R.csv.abc~", ".S.csv.abc",
                                                      "R.csv", "R.csv.old"};
    int temporaries = 0;
    for (const std::string& name : left) {
        if (std::find(expected_others.begin(), expected_others.end(), name) ==
            expected_others.end()) {
            ++temporaries;
            EXPECT_TRUE(std::find(held.begin(), held.end(), name) != held.end()) << name;
        }
    }
    EXPECT_EQ(temporaries, 1) << "the live writer's temporary stays, the killed one's goes";
    for (const std::string& name : expected_others) {
        EXPECT_TRUE(std::find(left.begin(), left.end(), name) != left.end()) << name;
    }

    // Once the live writer is gone too, the next report takes its temporary away.
    ASSERT_EQ(::kill(live, SIGKILL), 0);
    ASSERT_EQ(::waitpid(live, nullptr, 0), live);
    ASSERT_TRUE(writeReport(path, "the next report\n"));
    EXPECT_EQ(entries(folder.path()), expected_others);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, csvHeader().toStdString() + "\r\nthe next report\n");
}

}  // namespace
}  // namespace kx
