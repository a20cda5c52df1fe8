// kxutil in a process of its own, for the tests that stop a copy, backup or restore part
// way (a signal, a server that stops):
//   copy_driver [--hold STEP [N]] WORD...
// runs kxutil WORD... and says on standard output each step it reaches, a line each:
// "begun", "made", "record N" (after each record), "filled", "in place". With --hold it
// says "held" at STEP ("record" with N: at the Nth record) and waits for a line on its
// input, or its end, before it goes on. At the end it says kxutil's output and errors,
// each line after "out: " or "err: ", then "exit CODE".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_start.h"
#include "tools/command.h"

namespace {

using kx::tool::CopyStep;

const char* stepName(CopyStep step) {
    switch (step) {
        case CopyStep::Begun:
            return "begun";
        case CopyStep::Made:
            return "made";
        case CopyStep::Record:
            return "record";
        case CopyStep::Filled:
            return "filled";
        case CopyStep::InPlace:
            return "in place";
    }
    return "?";
}

class SayingWatch final : public kx::tool::CopyWatch {
public:
    SayingWatch(std::string holdStep, long holdRecord)
        : holdStep_(std::move(holdStep)), holdRecord_(holdRecord) {}

    void reached(CopyStep step) override {
        const std::string name = stepName(step);
        bool hold = name == holdStep_;
        if (step == CopyStep::Record) {
            ++records_;
            std::printf("record %ld\n", records_);
            hold = hold && records_ == holdRecord_;
        } else {
            std::printf("%s\n", name.c_str());
        }
        if (hold) {
            std::printf("held\n");
            std::fflush(stdout);
            char c;
            while (::read(0, &c, 1) == 1 && c != '\n') {
            }
        }
        std::fflush(stdout);
    }

private:
    std::string holdStep_;
    long holdRecord_;
    long records_ = 0;
};

void sayLines(const char* prefix, const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) std::printf("%s%s\n", prefix, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    kx::startEngine();
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string holdStep;
    long holdRecord = 0;
    if (!words.empty() && words[0] == "--hold") {
        if (words.size() < 2) return 2;
        holdStep = words[1];
        words.erase(words.begin(), words.begin() + 2);
        if (holdStep == "record") {
            if (words.empty()) return 2;
            holdRecord = std::atol(words[0].c_str());
            words.erase(words.begin());
        }
    }
    SayingWatch watch(holdStep, holdRecord);
    std::ostringstream out, err;
    kx::tool::Io io{out, err, &watch};
    const int code = kx::tool::runKxutil(words, io);
    sayLines("out: ", out.str());
    sayLines("err: ", err.str());
    std::printf("exit %d\n", code);
    return 0;
}
