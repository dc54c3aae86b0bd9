#pragma once

#include <functional>
#include <string>

#include "platform/archive.hpp"
#include "platform/s3/s3_client.hpp"

namespace velmora::platform::s3 {

// Where an unpacking download unpacks to.
struct UnpackInto {
    std::string dir;
    // The name the whole download takes in `dir`; the unpack keeps it.
    std::string archive_name;
    MemberCheck check_top;
};

// What the owner of an unpacking download hears of it.
struct UnpackingWatch {
    // The download's own hooks; `opened` and `grew` are called after the unpacker
    // has been told.
    DownloadWatch download;
    // The download failed: called once the unpacker has stopped, before the failure
    // goes on. Must not throw.
    std::function<void()> failed;
    // The download is whole and checked: puts its file at `archive`.
    std::function<void(const std::string& archive)> finished;
};

// Downloads `key` into `fd` as s3_download_object_resuming does, while a second
// thread unpacks the file as it grows into `into.dir`, so the network, gzip and the
// writes overlap; the file's pages go to the disk as they arrive. Once the download
// is whole, `watch.finished` puts it at `into.archive_name` in `into.dir`. When the
// download started over, the unpacker may have read replaced bytes: its work is
// thrown away and that file unpacked again. Otherwise an unpack failure is thrown.
void download_while_unpacking(const S3Client& client, const std::string& bucket,
                              const std::string& key, int fd, const std::string& path,
                              ObjectPrefix& prefix, const UnpackInto& into,
                              const UnpackingWatch& watch);

}  // namespace velmora::platform::s3
