#pragma once

#include <sys/types.h>

#include <string>

namespace velmora::testing_support {

// tests/support/health_server.py on 127.0.0.1, from construction (once it listens)
// to destruction. Port 0 takes a free port. A `uid` other than 0 runs it as that
// account (the test runs as root), as a squatter on a port would.
class HealthServer {
  public:
    explicit HealthServer(int port = 0, uid_t uid = 0);
    HealthServer(const HealthServer&) = delete;
    HealthServer& operator=(const HealthServer&) = delete;
    ~HealthServer();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velmora::testing_support
