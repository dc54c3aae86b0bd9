// Runs the package step alone: fetches a package from the S3 peer named by the AWS
// environment and lays it into a given directory, as an install run would, so its
// time and memory can be measured without touching the host's install paths.
//
//   velmora-package-bench BUCKET KEY_FORMAT VERSION INSTALL_DIR

#include <exception>
#include <iostream>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/failure.hpp"
#include "release/package.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: velmora-package-bench BUCKET KEY_FORMAT VERSION INSTALL_DIR\n";
        return 1;
    }
    // The service's row, with the package key and install directory of this bench.
    velmora::Target target = *velmora::find_target(velmora::TARGETS, "velmora");
    target.s3_tarball_fmt = argv[2];
    target.local_path = argv[4];
    try {
        velmora::download_and_unpack_tarball(argv[1], target, argv[3]);
    } catch (const std::exception& failure) {
        std::cerr << velmora::describe_failure(failure) << "\n";
        return 2;
    }
    return 0;
}
