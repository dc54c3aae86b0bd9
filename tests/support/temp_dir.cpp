/*
 * Gives tests temporary directories, text file helpers, environment overrides and access to the
 * install log. TempDir and EnvVarGuard undo their effect on destruction. Both line readers go
 * through read_text_file, and log_lines has to be given the same directory as start_log_in.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/log.hpp"
#include "core/targets.hpp"

namespace velmora::testing_support {

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/velmora-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_text_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_text_file(const std::string& path) {
    // A file that cannot be opened yields empty text, the same as an empty file; polling callers
    // rely on this.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::string& path) {
    std::istringstream in(read_text_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void start_log_in(const std::string& dir) {
    Target target;
    target.log_dir = dir;
    // The earlier log is closed before its file is removed, so the new one starts empty.
    close_install_log();
    std::filesystem::remove(dir + "/install.log");
    setup_install_log(target);
}

std::vector<std::string> log_lines(const std::string& dir) {
    std::istringstream in(read_text_file(dir + "/install.log"));
    std::vector<std::string> lines;
    std::string line;
    // A line without a stamp, such as the second line of a message, is kept whole.
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS,mmm LEVEL message": drop the 23-character stamp and its blank.
        std::string rest =
            line.size() > 24 && line[4] == '-' && line[23] == ' ' ? line.substr(24) : line;
        if (rest != "INFO ===== Velmora Install/Update Started =====") {
            lines.push_back(rest);
        }
    }
    return lines;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Records a failure without stopping the test, so a value must still be returned.
        ADD_FAILURE() << "no entry at " << path;
        return 0;
    }
    return st.st_mode & 07777;
}

EnvVarGuard::EnvVarGuard(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) {
        // Copied, because setenv may invalidate the pointer. An unset variable leaves saved_
        // empty, unlike one set to "".
        saved_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
}

EnvVarGuard::~EnvVarGuard() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace velmora::testing_support
