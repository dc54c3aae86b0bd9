#include "release/install_record.hpp"

#include "core/targets.hpp"
#include "platform/root_dir.hpp"

namespace velmora {
namespace {

std::string record_name(const std::string& target_name) {
    return target_name + ".installing";
}

}  // namespace

std::string install_record_path(const std::string& dir, const std::string& target_name) {
    return join_path(dir, record_name(target_name));
}

void record_install_started(const std::string& target_name, const std::string& version) {
    record_install_started_in(INSTALL_RECORD_DIR, target_name, version);
}

void record_install_started_in(const std::string& dir, const std::string& target_name,
                               const std::string& version) {
    // The version is there for people; the record's presence is what counts.
    platform::write_root_only_file(dir, record_name(target_name), version + "\n");
}

void clear_install_record(const std::string& target_name) {
    clear_install_record_in(INSTALL_RECORD_DIR, target_name);
}

void clear_install_record_in(const std::string& dir, const std::string& target_name) {
    platform::remove_root_only_file(dir, record_name(target_name));
}

}  // namespace velmora
