#include "tests/reliability/beside_run.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "tools/demo_data.h"

namespace kx::test {

namespace fs = std::filesystem;

DemoInstallation::DemoInstallation(int records, int stores) {
    if (!makeDemo(root(), records, stores, error_)) return;
    fs::copy_file(root() + "/" + kDemoDataFolder + "/inventory.btr", original());
}

std::string DemoInstallation::priceList() const { return root() + "/" + kPriceListFileName; }

std::string DemoInstallation::freshCopy(const std::string& name) const {
    const std::string path = folder_.file(name);
    fs::remove(path);
    fs::copy_file(original(), path);
    return path;
}

::testing::AssertionResult expectLine(ChildProcess& child, const std::string& want,
                                      const std::string& who) {
    std::string line;
    if (!child.readLine(line, Millis(30'000)) || line != want) {
        return ::testing::AssertionFailure() << who << " did not say \"" << want << "\": " << line;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult finishChild(ChildProcess& child, const std::string& who, Millis timeout,
                                       std::string& output) {
    std::string rest;
    if (!child.readRest(rest, timeout)) {
        output += rest;
        return ::testing::AssertionFailure()
               << who << " did not end within " << timeout.count() / 1000 << " s: " << output;
    }
    output += rest;
    int waitStatus = 0;
    if (!child.wait(waitStatus, Millis(10'000)) || !WIFEXITED(waitStatus) ||
        WEXITSTATUS(waitStatus) != 0) {
        return ::testing::AssertionFailure()
               << who << " ended badly (" << describeWaitStatus(waitStatus) << "): " << output;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult stopAndRead(ChildProcess& child, const std::string& who,
                                       std::string& output) {
    child.signal(SIGTERM);
    output.clear();
    return finishChild(child, who, Millis(30'000), output);
}

RunEnd parseRunEnd(const std::string& output) {
    RunEnd e;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "done") {
            words >> e.count >> e.end;
        } else if (word == "write-failure") {
            std::getline(words >> std::ws, e.writeFailure);
        } else if (word == "locked") {
            words >> e.locked;
        }
    }
    return e;
}

::testing::AssertionResult completedWriting(const RunEnd& end, long records,
                                            const std::string& output) {
    if (end.end == "write-failed") {
        return ::testing::AssertionFailure()
               << "the run ended at a failed write, status and text: " << end.writeFailure
               << " (it wrote " << end.count << " of its " << records << " records)";
    }
    if (end.count < 0 || end.end != "completed") {
        // Its progress lines left out.
        std::string told;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("at ", 0) != 0) told += (told.empty() ? "" : "; ") + line;
        }
        return ::testing::AssertionFailure()
               << "the run did not complete (it had " << records
               << " records to write): " << (told.empty() ? "it said nothing" : told);
    }
    if (end.count != records) {
        return ::testing::AssertionFailure() << "the run says it wrote " << end.count
                                             << " records; it had " << records << " to write";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kx::test
