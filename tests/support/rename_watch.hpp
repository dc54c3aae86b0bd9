#pragma once

#include <functional>
#include <set>
#include <string>

namespace velmora::testing_support {

// Runs `action` while watching the existing directory `dir`, and returns the names of
// its entries whose mode, times or owner changed after they took their name by a
// rename: a file that is put in place whole and final shows no such change.
std::set<std::string> changed_after_rename(const std::string& dir,
                                           const std::function<void()>& action);

}  // namespace velmora::testing_support
