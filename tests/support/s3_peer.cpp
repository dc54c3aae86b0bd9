/*
 * Runs helper servers as child processes on loopback and gives tests their addresses. ChildProcess
 * starts a program with its output sent to files and stops it on destruction; S3Peer, S3FaultFront
 * and ForwardProxy each pair one with a temporary directory. S3Peer picks its port beforehand and
 * retries a bucket PUT until it is answered, while the two Python helpers report their port as the
 * first line of standard output, which wait_for_line polls for. Recorded requests are read back
 * from files in the same directory.
 */
#include "support/s3_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/aws/sigv4.hpp"
#include "platform/curl_request.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace velmora::testing_support {
namespace {

using namespace std::chrono_literals;

std::string source_path(const std::string& relative) {
    return std::string(VELMORA_SOURCE_DIR) + "/" + relative;
}

// An unsigned PUT of `body` to `url`; the HTTP status, 0 when nothing answered.
long put(const std::string& url, const std::string& body) {
    platform::CurlEasy curl = platform::make_curl_easy();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
    // curl keeps only this pointer, so `body` has to stay alive until the transfer ends. The
    // explicit size below lets it hold zero bytes or be empty.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Stops curl from collapsing "/./" and "/../", which may be part of an object key.
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    // Discards the response body, which curl would otherwise write to standard output; returning
    // the full size tells curl that nothing failed.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = 0;
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    return status;
}

// Waits about 10 seconds at most (200 tries, 50 ms apart). Only text up to a newline is returned,
// so a half-written port number is never taken for a whole one.
std::string wait_for_line(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = read_text_file(path);
        if (text.find('\n') != std::string::npos) {
            return text.substr(0, text.find('\n'));
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("helper did not start: " + path);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int flags = O_WRONLY | O_CREAT | O_APPEND;
    posix_spawn_file_actions_addopen(
        &actions, 1, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(), flags, 0644);
    posix_spawn_file_actions_addopen(
        &actions, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(), flags, 0644);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The pointers refer to the strings in `argv`, which outlive the spawn call; the cast only
        // meets the C signature.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Returns an error number rather than setting errno. A throw below leaves the object
    // unconstructed, so its destructor does not run.
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    // kill() with -1 would signal every process it may reach, so only a real child's pid gets
    // there.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the child, so no zombie remains and the helper has ended before the owner's
        // directory is removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

S3Peer::S3Peer(const std::string& bucket)
    : bucket_(bucket),
      endpoint_("http://127.0.0.1:" + std::to_string(free_loopback_port())),
      process_({"node", source_path("tests/node_modules/s3rver/bin/s3rver.js"), "-d", dir_.path(),
                "-a", "127.0.0.1", "-p", endpoint_.substr(endpoint_.rfind(':') + 1), "--silent"},
               "", dir_ / "s3rver.log") {
    // Creating the bucket doubles as the wait for the peer to listen.
    for (int i = 0; i < 200; ++i) {
        // A refused connection gives status 0 and leads to another try.
        if (put(endpoint_ + "/" + bucket_, "") == 200) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("s3rver did not start; see " + (dir_ / "s3rver.log"));
}

void S3Peer::put_object(const std::string& key, const std::string& content) const {
    const long status =
        put(endpoint_ + "/" + bucket_ + "/" + platform::aws::uri_encode(key, false), content);
    if (status != 200) {
        throw std::runtime_error("PUT " + key + " answered " + std::to_string(status));
    }
}

platform::aws::S3Settings S3Peer::settings() const {
    platform::aws::S3Settings settings;
    settings.credentials.access_key_id = "S3RVER";
    settings.credentials.secret_access_key = "S3RVER";
    settings.region = "us-east-1";
    settings.region_configured = true;
    settings.endpoint = endpoint_;
    // The endpoint's host is an IP address, which cannot take the bucket as a subdomain, so the
    // bucket goes in the path.
    settings.path_style = true;
    return settings;
}

S3FaultFront::S3FaultFront(const std::string& upstream, const std::string& plan_json,
                           const std::string& tls_cert, const std::string& tls_key)
    : process_(
          [&] {
              // Runs while process_ is being initialised, so the plan is on disk before the helper
              // starts.
              write_text_file(dir_ / "plan.json", plan_json);
              std::vector<std::string> argv{"/usr/bin/python3",
                                            source_path("tests/support/s3_fault_front.py"),
                                            upstream, dir_ / "plan.json", dir_ / "requests.log"};
              if (!tls_cert.empty()) {
                  argv.insert(argv.end(), {tls_cert, tls_key});
              }
              return argv;
          }(),
          dir_ / "port", dir_ / "front.log") {
    endpoint_ = (tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
                wait_for_line(dir_ / "port");
}

std::vector<std::string> S3FaultFront::requests() const {
    return read_lines(dir_ / "requests.log");
}

LoopbackCertificate write_loopback_certificate(const std::string& dir, const std::string& name) {
    LoopbackCertificate pem{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem"};
    // Clients check an IP address against subjectAltName, not the common name. The key is left
    // unencrypted, so a server can load it without a passphrase.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
        " -addext subjectAltName=IP:127.0.0.1 -keyout " + pem.key + " -out " + pem.cert +
        " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl could not make a certificate in " + dir);
    }
    return pem;
}

ForwardProxy::ForwardProxy()
    : process_({"/usr/bin/python3", source_path("tests/support/forward_proxy.py"), dir_ / "log"},
               dir_ / "port", dir_ / "errors") {
    // Returns only after the helper has reported its port, so url() is complete once construction
    // succeeds.
    url_ = "http://127.0.0.1:" + wait_for_line(dir_ / "port");
}

std::vector<std::string> ForwardProxy::requests() const {
    return read_lines(dir_ / "log");
}

std::string S3FaultFront::errors() const {
    return read_text_file(dir_ / "front.log");
}

}  // namespace velmora::testing_support
