// The input bytes are the host configuration file. The check must come back with a
// verdict (problems are logged, and the log is not set up here) without crashing,
// leaking or letting an exception out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/eligibility.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"

namespace {

const std::string& config_path() {
    static const velmora::platform::ScratchDir dir("velmora-fuzz-xml-");
    static const std::string path = dir.path() + "/quarnConfig.xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::write_input(config_path(), data, size);
    (void)velmora::system_type_check_at(config_path());
    return 0;
}
