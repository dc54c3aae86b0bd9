/*
 * Gives tests a controlled AWS setting: an environment that is put back afterwards and a local
 * HTTP server with canned answers. AwsFakeServer exchanges files in dir_ with its Python child:
 * routes go in, the port and a log of requests come out, and the accessors reread that log on each
 * call. AwsChainDevice points the endpoint variables at a server that must already be running.
 */
#include "support/aws_test_support.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::testing_support {

AwsEnvGuard::AwsEnvGuard(const std::string& home) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        saved_.emplace_back(*entry);
    }
    // Works from the saved copy, because unsetenv changes environ while it would be walked.
    for (const std::string& entry : saved_) {
        const std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("AWS_", 0) == 0) {
            ::unsetenv(name.c_str());
        }
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
}

AwsEnvGuard::~AwsEnvGuard() {
    // Names are collected before any is unset, since unsetenv shifts environ. Clearing everything
    // first also removes variables added while the guard lived.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        names.push_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : names) {
        ::unsetenv(name.c_str());
    }
    for (const std::string& entry : saved_) {
        // Only the first equals sign separates: A=b=c restores A to b=c.
        const size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

void AwsEnvGuard::set(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) {
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
}

AwsFakeServer::AwsFakeServer() {
    // Routes and log must exist before the fork: the child gets their paths, and requests() can
    // then read an empty log.
    set_routes("{}");
    write_text_file(dir_ / "log", "");
    const std::string script =
        std::string(VELMORA_SOURCE_DIR) + "/tests/support/aws_fake_server.py";
    const std::string routes = dir_ / "routes.json";
    const std::string log = dir_ / "log";
    const std::string port_file = dir_ / "port";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl("/usr/bin/python3", "python3", script.c_str(), routes.c_str(), log.c_str(),
                port_file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The port file is the sign of readiness; 200 waits of 50 ms allow about 10 seconds. A failed
    // fork or exec also ends in this timeout.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(port_file)) {
        throw std::runtime_error("the fake AWS server did not start");
    }
    port_ = std::stoi(read_text_file(port_file));
}

AwsFakeServer::~AwsFakeServer() {
    // The check matters because kill(-1) would signal every process it may. Waiting reaps the
    // child before dir_ is destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void AwsFakeServer::set_routes(const std::string& routes_json) {
    // A rename within one directory is atomic, so the server reads either the old routes or the
    // new ones, never half a file.
    write_text_file(dir_ / "routes.json.tmp", routes_json);
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

std::string AwsFakeServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {
std::vector<nlohmann::json> log_entries(const std::string& path) {
    std::vector<nlohmann::json> entries;
    for (const std::string& line : read_lines(path)) {
        entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}
}  // namespace

std::vector<std::string> AwsFakeServer::requests() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_entries(dir_ / "log")) {
        lines.push_back(entry["method"].get<std::string>() + " " +
                        entry["path"].get<std::string>());
    }
    return lines;
}

std::string AwsFakeServer::request_header(size_t n, const std::string& header) const {
    const auto entries = log_entries(dir_ / "log");
    const auto& headers = entries.at(n)["headers"];
    return headers.contains(header) ? headers[header].get<std::string>() : "";
}

std::string AwsFakeServer::request_body(size_t n) const {
    return log_entries(dir_ / "log").at(n)["body"].get<std::string>();
}

std::string json_quote(const std::string& text) {
    return nlohmann::json(text).dump();
}

std::string web_identity_answer(const std::string& key_id) {
    return "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
           key_id +
           "</AccessKeyId><SecretAccessKey>s3cr3t</SecretAccessKey><SessionToken>t0ken"
           "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials>"
           "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

std::string every_source_routes() {
    // The differing key ids show whether STS or another source answered. The metadata steps chain:
    // the listing answers r, which becomes the last part of the next path.
    const std::string creds = R"({"AccessKeyId": "AKMETA", "SecretAccessKey": "s", "Token": "t"})";
    return R"({"POST /": {"body": )" + json_quote(web_identity_answer("ASIASTS")) +
           R"(}, "GET /container": {"body": )" + json_quote(creds) +
           R"(}, "PUT /latest/api/token": {"body": "tok"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/": {"body": "r"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/r": {"body": )" +
           json_quote(creds) + "}}";
}

AwsChainDevice::AwsChainDevice(const AwsFakeServer& server) {
    std::filesystem::create_directories(home / ".aws");
    write_text_file(home / "web-token", "eyJ.web.token\n");
    // The empty value unsets the variable that env's constructor had just set to true, so instance
    // metadata is enabled again, now at the fake server.
    env.set({{"AWS_EC2_METADATA_DISABLED", ""},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()},
             {"AWS_ENDPOINT_URL_STS", server.url()}});
}

}  // namespace velmora::testing_support
