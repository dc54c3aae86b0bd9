#include "core/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/text.hpp"

namespace velmora {
namespace {

constexpr std::string_view TARGET_PREFIX = "--target=";

}  // namespace

TargetChoice choose_target(const std::vector<std::string>& args) {
    return choose_target_in(TARGETS, args);
}

TargetChoice choose_target_in(const TargetTable& table, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.compare(0, TARGET_PREFIX.size(), TARGET_PREFIX) != 0) {
            continue;
        }
        const std::string value =
            platform::to_lower(platform::trim(std::string_view(arg).substr(TARGET_PREFIX.size())));
        if (const Target* target = find_target_in(table, value)) {
            return {target, {}};
        }
        return {nullptr, value};
    }
    return {&table.front(), {}};
}

const Target& parse_target(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const TargetChoice choice = choose_target(args);
    if (choice.target == nullptr) {
        std::cout << "Unknown target: " << choice.unknown << std::endl;
        std::exit(1);
    }
    return *choice.target;
}

}  // namespace velmora
