// The operator's keyboard for the end-to-end tests under a virtual X display: real key
// events sent from outside the program through the XTEST extension, as the X server
// gets them from a keyboard (the server's own autorepeat included).
//
//   x_keys          reads one command a line on its standard input, on $DISPLAY:
//     repeat DELAY INTERVAL  sets the keyboard's autorepeat (milliseconds)
//     down KEY | up KEY      presses or releases KEY (a keysym name: r, c, Return)
//     hold MS                keeps what is down down for MS milliseconds
//
// Prints "ready" once connected, then "ok" once the server has taken each command
// (a round trip after it), or "error <why>" and goes on. Exits at the end of its input.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool sendKey(Display* display, const std::string& name, bool down, std::string& error) {
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
        error = "no key " + name;
        return false;
    }
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    return true;
}

bool run(Display* display, const std::string& line, std::string& error) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "down" || command == "up") {
        std::string key;
        words >> key;
        if (!sendKey(display, key, command == "down", error)) return false;
    } else if (command == "hold") {
        int ms = 0;
        words >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "repeat") {
        unsigned delay = 0;
        unsigned interval = 0;
        words >> delay >> interval;
        XAutoRepeatOn(display);
        if (!XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval)) {
            error = "the server took no autorepeat rate";
            return false;
        }
    } else {
        error = "unknown command: " + line;
        return false;
    }
    // The server has acted on the command once it answers a request sent after it.
    XSync(display, False);
    return true;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::cout << "error cannot open the display" << std::endl;
        return 1;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &errorBase, &major, &minor)) {
        std::cout << "error the display has no XTEST" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        std::string error;
        if (run(display, line, error)) {
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error " << error << std::endl;
        }
    }
    XCloseDisplay(display);
    return 0;
}
