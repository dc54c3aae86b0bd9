#include "platform/aws/aws_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "platform/aws/aws_credential_json.hpp"
#include "platform/aws/aws_ini.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

// An answer is a few hundred bytes; anything near this is not one.
constexpr std::size_t MAX_OUTPUT = 1024 * 1024;

// The helper's standard error as a failure text may show it: trimmed, control
// bytes escaped and cut short.
std::string shown_stderr(const std::string& text) {
    return outside_text(trim(text, LINE_BLANKS));
}

void check_version(const std::string& out, const std::string& source) {
    const nlohmann::json answer = nlohmann::json::parse(out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw Failure(FailureKind::S3, source + " did not print a JSON object");
    }
    const auto version = answer.find("Version");
    if (version == answer.end() || !version->is_number_integer() || version->get<long>() != 1) {
        throw Failure(FailureKind::S3, source + " printed JSON without \"Version\": 1");
    }
}

// Runs the helper in a process group of its own, so a timeout stops the helper
// and all it started; a run that cannot start or times out throws.
CapturedRun run_helper(const std::vector<std::string>& words, const std::string& source,
                       int timeout_sec) {
    CaptureOptions options;
    options.timeout = std::chrono::seconds(timeout_sec);
    options.max_output_bytes = MAX_OUTPUT;
    options.own_process_group = true;
    // What the AWS SDKs hand such a helper: the caller's whole environment.
    options.environment = ChildEnvironment::inherited;
    CapturedRun run;
    try {
        run = run_captured(words, options);
    } catch (const Failure& failure) {
        throw Failure(FailureKind::S3, source + ": " + failure.what());
    }
    if (run.timed_out) {
        throw Failure(FailureKind::S3, source + " did not finish within " +
                                           std::to_string(timeout_sec) + " s and was stopped");
    }
    return run;
}

}  // namespace

AwsCredentials credentials_from_process(const std::string& command_line, const std::string& profile,
                                        int timeout_sec) {
    const std::string source = "The credential_process of AWS profile \"" + profile + "\"";
    const std::vector<std::string> words = split_shell_words(command_line);
    if (words.empty()) {
        throw Failure(FailureKind::S3, source + " is empty");
    }
    CapturedRun run = run_helper(words, source, timeout_sec);
    // Standard output is never shown: it may hold credentials. Standard error is
    // shown only for a helper that failed, as it may say why.
    if (run.status != 0) {
        const std::string err = shown_stderr(run.err);
        throw Failure(FailureKind::S3, source + " exited with status " +
                                           std::to_string(run.status) +
                                           (err.empty() ? "" : ": " + err));
    }
    struct Wiped {
        std::string& text;
        ~Wiped() { wipe_secret(text); }
    } wiped{run.out};
    check_version(run.out, source);
    return credentials_from_json(run.out, "SessionToken", source);
}

}  // namespace velmora::platform::aws
