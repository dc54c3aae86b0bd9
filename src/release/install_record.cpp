#include "release/install_record.hpp"

#include <exception>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/private_dir.hpp"

namespace velmora {
namespace {

std::string record_name(const Target& target) {
    return OWN_FILE_PREFIX + target.name + ".installing";
}

// One word for the stage on the first line, the version on the second: the file
// is read by later runs and by people.
const char* stage_word(InstallStage stage) {
    return stage == InstallStage::activation ? "activation" : "files";
}

}  // namespace

std::string install_record_path(const Target& target) {
    return platform::join_path(target.local_path, record_name(target));
}

void record_install_stage(const Target& target, InstallStage stage, const std::string& version) {
    platform::replace_own_file(target.local_path, record_name(target),
                               std::string(stage_word(stage)) + "\n" + version + "\n");
}

std::optional<InstallRecord> read_install_record(const Target& target) {
    std::optional<std::string> content;
    try {
        content = platform::read_own_file(target.local_path, record_name(target));
    } catch (const std::exception&) {
        // Installing again is safe; trusting a version file that an unfinished
        // run may have left is not.
        return InstallRecord{InstallStage::files, "(unreadable record)"};
    }
    if (!content) {
        return std::nullopt;
    }
    const auto line_end = content->find('\n');
    const std::string word = content->substr(0, line_end);
    std::string version = line_end == std::string::npos ? "" : content->substr(line_end + 1);
    if (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    if (word == stage_word(InstallStage::activation)) {
        return InstallRecord{InstallStage::activation, version};
    }
    return InstallRecord{InstallStage::files, version};
}

std::string unfinished_install_text(const Target& target, const InstallRecord& record) {
    return "install of version " + record.version + " did not complete in an earlier run (" +
           install_record_path(target) + ")";
}

void clear_install_record(const Target& target) {
    platform::remove_own_file(target.local_path, record_name(target));
    platform::sync_directory(target.local_path);
}

}  // namespace velmora
