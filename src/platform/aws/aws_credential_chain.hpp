#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/aws/aws_profile_credentials.hpp"

namespace velmora::platform::aws {

// Walks the default chain: environment, web identity, the selected profile
// (assume-role, SSO refused, static keys, credential_process), container, EC2
// instance metadata; each source only when the earlier ones yield nothing.
// Throws Failure ("S3") for a source that is configured but broken, or "no
// credentials found" naming every source tried.
ResolvedCredentials resolve_aws_credentials(const AwsSharedFiles& files,
                                            const ChainSettings& settings);

}  // namespace velmora::platform::aws
