/*
 * Polls a process's state under /proc until it has ended or about five seconds have passed.
 */
#include "support/process_end.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velmora::testing_support {

bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        // The command name in parentheses may itself hold blanks or ')', so the state letter is
        // two characters past the last ')'.
        const char state = line.at(line.rfind(')') + 2);
        if (state == 'Z' || state == 'X') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace velmora::testing_support
