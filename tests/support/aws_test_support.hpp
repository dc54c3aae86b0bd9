#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing_support {

// Saves the whole environment, then clears every AWS_* variable, points HOME at
// `home` and disables instance metadata (so no test reaches a real metadata
// address); restores the saved environment when it goes out of scope.
class AwsEnvGuard {
  public:
    explicit AwsEnvGuard(const std::string& home);
    AwsEnvGuard(const AwsEnvGuard&) = delete;
    AwsEnvGuard& operator=(const AwsEnvGuard&) = delete;
    ~AwsEnvGuard();
    // Sets each variable; an empty value unsets it.
    void set(const std::map<std::string, std::string>& variables);

  private:
    std::vector<std::string> saved_;
};

// tests/support/aws_fake_server.py on a loopback port, stopped when this goes
// out of scope.
class AwsFakeServer {
  public:
    AwsFakeServer();
    AwsFakeServer(const AwsFakeServer&) = delete;
    AwsFakeServer& operator=(const AwsFakeServer&) = delete;
    ~AwsFakeServer();
    // Replaces the canned answers: a JSON object "METHOD /path" -> {status, body, delay}.
    void set_routes(const std::string& routes_json);
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The requests so far as "METHOD /path", in order.
    std::vector<std::string> requests() const;
    // The value of `header` (lower case) in the n-th request; empty when absent.
    std::string request_header(size_t n, const std::string& header) const;
    std::string request_body(size_t n) const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// `text` as a JSON string, quoted and escaped: a route body that is itself JSON or XML.
std::string json_quote(const std::string& text);

// An AssumeRoleWithWebIdentity answer giving `key_id`, secret "s3cr3t", token
// "t0ken" and an expiration far ahead.
std::string web_identity_answer(const std::string& key_id);

// Routes for every source the credential chain might reach, all on one server:
// STS web identity (ASIASTS), the container endpoint at "/container" and
// instance metadata (both AKMETA).
std::string every_source_routes();

// A temporary HOME with an empty ~/.aws and a web identity token in "web-token",
// whose STS and instance metadata endpoints are `server`.
struct AwsChainDevice {
    TempDir home;
    AwsEnvGuard env{home.path()};
    explicit AwsChainDevice(const AwsFakeServer& server);
};

}  // namespace velmora::testing_support
