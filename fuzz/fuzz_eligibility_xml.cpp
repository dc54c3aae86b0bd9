// The input bytes are the host configuration file. The check must come back with a
// verdict (problems are logged, and the log is not set up here) without crashing,
// leaking or letting an exception out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/eligibility.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "platform/temporary_files.hpp"

namespace {

// The device's host with its configuration in a scratch directory.
const velmora::Host& host() {
    static const velmora::platform::ScratchDir dir("velmora-fuzz-xml-");
    static const velmora::Host host = [] {
        velmora::Host scratch = velmora::default_host();
        scratch.host_config = dir.path() + "/quarnConfig.xml";
        return scratch;
    }();
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::write_input(host().host_config, data, size);
    (void)velmora::system_type_check(host());
    return 0;
}
