#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/fakes/fakes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing_support {

// A fixture for a stage's functions: an install directory `local` in a fresh
// temporary directory, the install log started there, and the fake systemctl and
// journalctl first on PATH. The log is closed afterwards.
class StageTest : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(local);
        start_log_in(tmp.path());
        put_fakes_on_path();
    }
    void TearDown() override { close_install_log(); }

    TempDir tmp;
    std::string local = tmp / "install/";
};

}  // namespace velmora::testing_support
