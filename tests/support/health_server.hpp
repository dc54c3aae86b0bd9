#pragma once

#include <sys/types.h>

#include <string>

namespace velmora::testing_support {

// tests/support/health_server.py on 127.0.0.1, from construction (once it listens)
// to destruction. Port 0 takes a free port.
class HealthServer {
  public:
    explicit HealthServer(int port = 0);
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
