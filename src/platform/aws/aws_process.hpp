#pragma once

#include <string>

#include "platform/aws/aws_credentials.hpp"

namespace velmora::platform::aws {

// Runs a profile's credential_process command line (split into words, no shell)
// and reads its JSON answer (Version 1). Gives up after `timeout_sec`, killing
// the helper's process group. Throws Failure ("S3") naming `profile` with the
// exit status and standard error for a failed run, or what is wrong with the answer.
AwsCredentials credentials_from_process(const std::string& command_line, const std::string& profile,
                                        int timeout_sec = 60);

}  // namespace velmora::platform::aws
