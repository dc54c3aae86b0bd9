/*
 * Runs a Python health server as a child process for as long as a HealthServer lives, optionally
 * under another account. The constructor spawns it with its output on a pipe and waits for the
 * line naming its port; url() then builds addresses from that port. The destructor stops and reaps
 * the child.
 */
#include "support/health_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::testing_support {
namespace {

// Reads the "PORT <n>" line the server prints once it listens.
int read_port_line(int fd) {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds apply to each byte, not the whole line. A child that exits early gives
        // end of file, which also throws.
        if (::poll(&p, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1) {
            throw std::runtime_error("health server did not start: " + line);
        }
        line += c;
    }
    // From PORT 8080 this takes the text after the space; stoi stops at the newline.
    return std::stoi(line.substr(line.find(' ') + 1));
}

}  // namespace

HealthServer::HealthServer(int port, uid_t uid) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The script is opened before the account changes and read from standard input:
    // the source tree may be unreadable to that account (a clone in a 0700 directory).
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/health_server.py";
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
    const std::string port_arg = std::to_string(port);
    const std::string id = std::to_string(uid);
    const std::string reuid = "--reuid=" + id;
    const std::string regid = "--regid=" + id;
    std::vector<const char*> argv;
    if (uid != 0) {
        argv = {"/usr/bin/setpriv", reuid.c_str(), regid.c_str(), "--clear-groups"};
    }
    argv.insert(argv.end(), {"/usr/bin/python3", "-", port_arg.c_str(), nullptr});
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr,
                                 const_cast<char* const*>(argv.data()), environ);
    // The parent must also drop its write end, or a dead child would never show as end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the health server");
    }
    // No destructor runs for a constructor that throws, so the child is killed and reaped here.
    try {
        port_ = read_port_line(out[0]);
    } catch (...) {
        ::close(out[0]);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    ::close(out[0]);
}

HealthServer::~HealthServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string HealthServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace velmora::testing_support
