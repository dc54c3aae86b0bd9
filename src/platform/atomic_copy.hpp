#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/atomic_file.hpp"

namespace velmora::platform {

// Copies `src` (links followed) over `dst`: content, permission bits (or `mode`
// when given), access and modification times, not the owner. The copy goes to a
// temporary file in the destination's directory which gets its final mode, is synced
// and renamed over `dst`, so `dst` is always either the old or the new file, with its
// final mode, a running executable can be replaced, and a link at `dst` is replaced
// rather than written through. Fails when `src` is not a regular file or `dst` is a
// directory.
void copy_file_replacing(const std::string& src, const std::string& dst,
                         std::optional<mode_t> mode = std::nullopt);

// When a temporary copy reaches the disk: before write_temporary_copy returns, or
// later, with many copies together (its write-back is only started).
enum class Flush { now, later };

// Writes a copy of `src` (content, permission bits or `mode`, access and modification
// times) to a new AtomicFile for `dst` (see atomic_file.hpp), closed and ready to be
// committed. Fails when `src` is not a regular file or `dst` is a directory.
[[nodiscard]] AtomicFile write_temporary_copy(const std::string& src, const std::string& dst,
                                              Flush flush,
                                              std::optional<mode_t> mode = std::nullopt);
// The same as write_temporary_copy with Flush::later for a `src` that is not needed
// afterwards, without copying a byte when `src` is a regular file with no other name
// on the file system of `dst`: `src` itself becomes the temporary file (it takes the
// temporary name and loses its own). nullopt, `src` untouched, when it cannot.
[[nodiscard]] std::optional<AtomicFile> move_to_temporary(
    const std::string& src, const std::string& dst, std::optional<mode_t> mode = std::nullopt);

}  // namespace velmora::platform
