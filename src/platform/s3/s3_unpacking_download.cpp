/*
 * Downloads an archive and unpacks it at the same time. The calling thread runs the resuming
 * download, whose `opened` and `grew` hooks feed a GrowingFile, while a second thread reads that
 * GrowingFile as the input of extract_archive_stream. Once the download ends, the GrowingFile is
 * finished and the thread joined; only then does the caller look at the unpacker's result, hand
 * over the file and, after a restart, unpack again.
 */
#include "platform/s3/s3_unpacking_download.hpp"

#include <cstdint>
#include <exception>
#include <thread>

#include "platform/fs.hpp"
#include "platform/growing_file.hpp"

namespace velmora::platform::s3 {
namespace {

// 8 << 20 is 8388608 bytes, so write-back is asked for in steps of at least 8 MiB and not for each
// chunk.
constexpr int64_t WRITE_BACK_STEP = 8 << 20;

// Empties `dir` but for the downloaded archive.
void clear_unpacked(const std::string& dir, const std::string& archive_name) {
    for (const std::string& name : list_directory(dir)) {
        if (name != archive_name) {
            remove_tree_quietly(join_path(dir, name));
        }
    }
}

}  // namespace

void download_while_unpacking(const S3Client& client, const std::string& bucket,
                              const std::string& key, int fd, const std::string& path,
                              ObjectPrefix& prefix, const UnpackInto& into,
                              const UnpackingWatch& watch) {
    GrowingFile growing;
    std::exception_ptr unpack_failure;
    std::thread unpacker([&] {
        try {
            extract_archive_stream(
                [&](char* buffer, size_t size, std::string& why) {
                    const ssize_t n = growing.read(buffer, size);
                    why = n < 0 ? growing.error_text() : "";
                    return n;
                },
                into.dir, GzipPath::fastest, into.check_top);
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is kept
            // here. The caller reads it after join, which orders the two accesses.
            unpack_failure = std::current_exception();
        }
    });
    // The download's own pages go to the disk as they arrive, as the unpacked files'
    // do: the sync before the install then finds little left to write.
    int download_fd = -1;
    int64_t written_back = 0;
    DownloadWatch download = watch.download;
    download.opened = [&](int opened_fd) {
        growing.attach(opened_fd);
        download_fd = opened_fd;
        // Counting starts at prefix.bytes: from 100 MiB, the first write-back is requested when
        // the size reaches 108 MiB.
        written_back = prefix.bytes;
        if (watch.download.opened) {
            watch.download.opened(opened_fd);
        }
    };
    download.grew = [&](int64_t size) {
        growing.grew(size);
        if (size < written_back) {
            written_back = 0;  // started over
        }
        if (size - written_back >= WRITE_BACK_STEP) {
            start_write_back(download_fd, written_back, size - written_back);
            written_back = size;
        }
        if (watch.download.grew) {
            watch.download.grew(size);
        }
    };
    try {
        s3_download_object_resuming(client, bucket, key, fd, path, prefix, download);
    } catch (...) {
        // finish comes before join because the unpacker reads from `growing` until it ends. The
        // join must come before the rethrow, since destroying a joinable std::thread terminates
        // the process. The download's failure wins over one of the unpacker's.
        growing.finish(false);
        unpacker.join();
        if (watch.failed) {
            watch.failed();
        }
        throw;
    }
    growing.finish(true);
    unpacker.join();
    const std::string archive = join_path(into.dir, into.archive_name);
    if (watch.finished) {
        watch.finished(archive);
    }
    // A restart is tested before unpack_failure, because that failure may come from bytes since
    // replaced. The second unpack reads the archive under its final name, so watch.finished must
    // have put it there, and clear_unpacked spares it.
    if (growing.restarted()) {
        clear_unpacked(into.dir, into.archive_name);
        extract_archive(archive, into.dir, GzipPath::fastest, into.check_top);
    } else if (unpack_failure) {
        std::rethrow_exception(unpack_failure);
    }
}

}  // namespace velmora::platform::s3
