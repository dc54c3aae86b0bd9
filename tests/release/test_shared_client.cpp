// The version fetch and the package download of one run share one client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "release/package.hpp"
#include "release/versions.hpp"
#include "support/archive_builder.hpp"
#include "support/aws_test_support.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace testing_support;

// Both release calls are made without a client of their own, and the credential helper leaves a
// trace each time it is executed. The trace is therefore a count of how often the keys were
// resolved over the whole run.
TEST(RunClient, CredentialsAreResolvedOncePerRun) {
    const testing_support::S3Peer peer("releases");
    TempDir dir;
    testing_support::AwsEnvGuard env(dir.path());
    // The helper notes each run of its own, then answers with the peer's keys.
    const std::string runs = dir / "runs";
    // The keys come from a program because a program can count its own executions, which keys in a
    // file or in the environment could not show.
    const std::string helper = dir / "helper";
    write_text_file(helper, "#!/bin/sh\necho run >>'" + runs +
                                "'\necho '{\"Version\": 1, \"AccessKeyId\": \"S3RVER\", "
                                "\"SecretAccessKey\": \"S3RVER\"}'\n");
    ::chmod(helper.c_str(), 0755);
    write_text_file(dir / "config", "[default]\ncredential_process = " + helper + "\n");
    // The shared credentials file named here is never created, so it offers no keys in place of
    // the helper's.
    env.set({{"AWS_CONFIG_FILE", dir / "config"},
             {"AWS_SHARED_CREDENTIALS_FILE", dir / "none"},
             {"AWS_REGION", "us-east-1"},
             {"AWS_ENDPOINT_URL_S3", peer.endpoint()}});
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    testing_support::start_log_in(dir.path());

    testing_support::write_tar(dir / "package.tar.gz", {{"velmora", "#!/bin/sh\n", {}, 0755}});
    peer.put_object("velmora/velmora.version", "2.0.0\n");
    peer.put_object("velmora/velmora-2.0.0.tar.gz", read_text_file(dir / "package.tar.gz"));

    Target target = *find_target(TARGETS, "velmora");
    target.local_path = dir / "opt/velmora/";
    EXPECT_EQ(get_latest_version_from_s3("releases", target), "2.0.0");
    // The version just fetched selects the object: 2.0.0 leads to velmora/velmora-2.0.0.tar.gz.
    download_and_unpack_tarball("releases", target, "2.0.0");
    EXPECT_EQ(read_text_file(dir / "opt/velmora/velmora"), "#!/bin/sh\n");
    // The helper appends, so a second resolution would leave two lines here.
    EXPECT_EQ(read_text_file(runs), "run\n");
}

}  // namespace
}  // namespace velmora
