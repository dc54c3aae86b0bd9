#pragma once

// The device every fault test starts from: an eligible site server with the
// service's version 3.0 installed, its cron entry in place, and version 3.1
// published in the release bucket.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"
#include "support/device.hpp"

namespace velmora::testing_support {

inline const std::string INSTALL_DIR = "/opt/quarn-velmora";
inline const std::string CRON_ENTRY = "/etc/cron.d/install-velmora-cron";

// Deterministic bytes that gzip cannot shrink.
inline std::string noise(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned long long x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The service's package files of `version`; `data.bin` carries `data_size` bytes.
// The version file is stored last: a tmpfs lists the newest entry first, so a
// copy in listing order would take it first.
inline PackageFiles service_files(const std::string& version, size_t data_size) {
    const unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(version));
    return {
        {"velmora", {"#!/bin/sh\necho " + version + "\n" + noise(data_size / 4, seed), 0755}},
        {"data.bin", {noise(data_size, seed + 1)}},
        {"velmora.service", {"[Service]\nExecStart=/opt/quarn-velmora/velmora " + version + "\n"}},
        {"velmora.version", {version + "\n"}}};
}

// Lays out the device: config, cron entry, `old_files` installed, `new_files`
// published as the latest version.
inline void prepare_update(Device& device, const PackageFiles& old_files,
                           const std::string& new_version, const PackageFiles& new_files) {
    device.put_device_config();
    device.put_file(CRON_ENTRY, "* * * * * root /usr/sbin/velmora-installer\n");
    for (const auto& [name, file] : old_files) {
        device.put_file(INSTALL_DIR + "/" + name, file.content);
    }
    device.put_object("velmora/velmora.version", new_version + "\n");
    device.put_package("velmora/velmora-" + new_version + ".tar.gz", new_files);
}

// Names in `dir` that have the form of a copy's temporary file or of a staging
// directory.
inline std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (platform::is_temporary_copy_name(name) || name.rfind(platform::TEMP_MARKER, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Each file of `files` lies in the snapshot's install directory, whole.
inline void expect_installed(const Device& device, const PackageFiles& files,
                             const std::string& snapshot = "after") {
    for (const auto& [name, file] : files) {
        const std::string path = device.after(INSTALL_DIR + "/" + name, snapshot);
        EXPECT_TRUE(read_text_file(path) == file.content) << name << " differs in " << snapshot;
    }
}

// A failed run shows `failure` in its one failure report (`in_report`), or, with
// no report written, on standard error.
inline void expect_failure_shown(const RunResult& run, const std::vector<std::string>& reports,
                                 bool in_report, const std::string& failure) {
    if (in_report) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(failure), std::string::npos) << reports[0];
    } else {
        EXPECT_TRUE(reports.empty());
        EXPECT_NE(run.err.find(failure), std::string::npos) << run.err;
    }
}

}  // namespace velmora::testing_support
