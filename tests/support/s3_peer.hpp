#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing_support {

// A helper process started by a test; stopped (SIGTERM) and waited for when this
// goes out of scope.
class ChildProcess {
  public:
    // Starts `argv` with standard output into `stdout_path` and standard error
    // into `stderr_path` (both appended; empty: /dev/null).
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                 const std::string& stderr_path);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

  private:
    pid_t pid_ = -1;
};

// s3rver on a free 127.0.0.1 port over a temporary directory, with one bucket.
// Objects go in by unsigned PUT. Start one per test suite: it takes about a second.
class S3Peer {
  public:
    explicit S3Peer(const std::string& bucket = "velmora-test-bucket");
    const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:PORT"
    const std::string& bucket() const { return bucket_; }
    // Stores `content` under `key` (raw; encoded here) in the bucket.
    void put_object(const std::string& key, const std::string& content) const;
    // Settings for a client of this peer: its keys, path-style, region us-east-1
    // configured, 3 attempts, checksums validated.
    platform::aws::S3Settings settings() const;

  private:
    TempDir dir_;
    std::string bucket_;
    std::string endpoint_;
    ChildProcess process_;
};

// A fault-injecting HTTP front for `upstream` (tests/support/s3_fault_front.py):
// request N takes action N of `plan_json` (a JSON list), later ones pass through.
// With `tls_cert` and `tls_key` (PEM files) it speaks HTTPS.
class S3FaultFront {
  public:
    S3FaultFront(const std::string& upstream, const std::string& plan_json,
                 const std::string& tls_cert = "", const std::string& tls_key = "");
    const std::string& endpoint() const { return endpoint_; }
    // One JSON object per request received so far: method, path, range, if_match,
    // region (signed for), checksum_mode.
    std::vector<std::string> requests() const;
    // What the front wrote on standard error (tracebacks), for test diagnostics.
    std::string errors() const;

  private:
    TempDir dir_;
    std::string endpoint_;
    ChildProcess process_;
};

// A fresh self-signed certificate for IP 127.0.0.1 with common name `name`, and
// its key: PEM files "<name>.pem" and "<name>-key.pem" in `dir`. A TLS front's
// identity and its clients' CA bundle.
struct LoopbackCertificate {
    std::string cert;
    std::string key;
};
LoopbackCertificate write_loopback_certificate(const std::string& dir,
                                               const std::string& name = "127.0.0.1");

// A forward HTTP proxy on loopback (tests/support/forward_proxy.py) that notes
// each request it forwards.
class ForwardProxy {
  public:
    ForwardProxy();
    const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
    // "METHOD absolute-URL" of each request forwarded so far.
    std::vector<std::string> requests() const;

  private:
    TempDir dir_;
    std::string url_;
    ChildProcess process_;
};

}  // namespace velmora::testing_support
