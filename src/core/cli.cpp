#include "core/cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "core/targets.hpp"

namespace velmora {
namespace {

constexpr std::string_view TARGET_PREFIX = "--target=";

std::string trim_and_lower(std::string value) {
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(value.begin(), value.end(), is_space);
    const auto last = std::find_if_not(value.rbegin(), value.rend(), is_space).base();
    value = first < last ? std::string(first, last) : std::string();
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

}  // namespace

TargetChoice choose_target(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.compare(0, TARGET_PREFIX.size(), TARGET_PREFIX) != 0) {
            continue;
        }
        std::string value = trim_and_lower(arg.substr(TARGET_PREFIX.size()));
        if (find_target(value) != nullptr) {
            return {value, {}};
        }
        return {std::nullopt, value};
    }
    return {"velmora", {}};
}

std::string parse_target(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    TargetChoice choice = choose_target(args);
    if (!choice.target) {
        std::cout << "Unknown target: " << choice.unknown << std::endl;
        std::exit(1);
    }
    return *choice.target;
}

}  // namespace velmora
