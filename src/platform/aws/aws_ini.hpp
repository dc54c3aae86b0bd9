#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace velmora::platform::aws {

// One section of an AWS shared file: lower-cased key -> value. A value whose
// first line is empty holds an indented sub-section ("s3 =\n  key = value").
using IniSection = std::map<std::string, std::string>;
// A parsed file: section title as written between the brackets -> its keys, and
// the keys of the "DEFAULT" section, which stand in for keys a section lacks.
// The defaults are kept once rather than copied into every section, so the
// parse costs memory in proportion to the file; with_defaults() merges them
// into the one section a caller looks at.
struct IniFile {
    std::map<std::string, IniSection> sections;
    IniSection defaults;
};

// `section` with the keys of `defaults` it lacks.
IniSection with_defaults(IniSection section, const IniSection& defaults);

// Parses the text of an AWS config or credentials file the way the Python SDK's
// configparser does: whole-line comments (# ;), "key = value" or "key: value",
// indented continuation lines, keys of a "DEFAULT" section shared by all others.
// Time and memory grow linearly with the text. Throws Failure ("S3") naming
// `source` and the line number for text it cannot parse; the line is never quoted.
IniFile parse_aws_ini(const std::string& text, const std::string& source);

// Most bytes read of a shared config or credentials file; a larger one fails.
inline constexpr std::size_t AWS_SHARED_FILE_LIMIT = 1024 * 1024;
// Most bytes read of a token file (web identity, container authorization).
inline constexpr std::size_t AWS_TOKEN_FILE_LIMIT = 64 * 1024;

// Reads and parses a file; a missing file, or something other than a regular
// file, is an empty IniFile. A file over AWS_SHARED_FILE_LIMIT fails.
IniFile load_aws_ini_file(const std::string& path);

// The content of a token file, bounded by AWS_TOKEN_FILE_LIMIT; `what` names the
// file in failure texts.
std::string read_aws_token_file(const std::string& path, const std::string& what);

// The "key = value" lines of a sub-section value (keys kept as written).
// Throws Failure ("S3") for a line without "=".
IniSection parse_nested_section(const std::string& value);

// Splits `text` into words the way a POSIX shell splits a simple command: blanks
// separate words, '...' and "..." quote, backslash escapes; nothing is expanded.
// Throws Failure ("S3") for an unterminated quote.
std::vector<std::string> split_shell_words(const std::string& text);

}  // namespace velmora::platform::aws
