// What the installer's process settles at its start about the secrets it holds.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "platform/failure.hpp"
#include "platform/s3/s3_client.hpp"
#include "platform/secrets_guard.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

using testing_support::TempDir;

TEST(ProcessSecrets, NoCoreDumpAndNoTlsKeyLog) {
    // Set as an operator's shell might have it; libcurl would write every TLS
    // session's keys there. This binary makes no request before this test.
    TempDir dir;
    const std::string key_log = dir / "keys.log";
    ::setenv("SSLKEYLOGFILE", key_log.c_str(), 1);

    protect_secrets_of_this_process();

    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u);

    // A real TLS download, and no key log from it.
    const auto [cert, key] = testing_support::write_loopback_certificate(dir.path());
    const testing_support::S3Peer peer;
    peer.put_object("velmora/velmora.version", "1.0\n");
    const testing_support::S3FaultFront front(peer.endpoint(), "[]", cert, key);
    s3::S3Client client{peer.settings(), {}, [](double) {}};
    client.settings.endpoint = front.endpoint();
    client.settings.ca_bundle = cert;
    s3::s3_download_object(client, peer.bucket(), "velmora/velmora.version", dir / "out");
    EXPECT_EQ(testing_support::read_text_file(dir / "out"), "1.0\n");
    EXPECT_FALSE(std::filesystem::exists(key_log));
}

}  // namespace
}  // namespace velmora::platform
