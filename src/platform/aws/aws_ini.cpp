#include "platform/aws/aws_ini.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

// The state of one pass over the file: where the current key's lines go.
struct IniParse {
    std::string source;
    std::map<std::string, IniSection> sections;
    std::string section;
    bool in_section = false;
    std::string key;  // empty: no value open for continuation lines
    std::vector<std::string> lines;
    size_t indent = 0;
    // Line of each key of the current section (a section's keys are all in one
    // place: a title may not appear twice).
    std::map<std::string, size_t> seen_keys;
    std::set<std::string> seen_sections;
};

[[noreturn]] void fail_at(const IniParse& parse, size_t line_number, const std::string& why) {
    // The line itself is left out: it may hold a secret key.
    throw Failure(FailureKind::S3, "Cannot parse " + parse.source + " line " +
                                       std::to_string(line_number) + ": " + why);
}

void close_value(IniParse& parse) {
    if (parse.key.empty()) {
        return;
    }
    std::string joined;
    for (size_t i = 0; i < parse.lines.size(); ++i) {
        joined += (i == 0 ? "" : "\n") + parse.lines[i];
    }
    // Trailing empty lines do not belong to the value.
    joined.erase(joined.find_last_not_of('\n') + 1);
    parse.sections[parse.section][parse.key] = joined;
    parse.key.clear();
    parse.lines.clear();
}

void open_section(IniParse& parse, const std::string& title, size_t line_number) {
    if (!parse.seen_sections.insert(title).second) {
        fail_at(parse, line_number, "section [" + outside_text(title, 64) + "] appears twice");
    }
    parse.seen_keys.clear();
    parse.section = title;
    parse.in_section = true;
    parse.sections[title];
}

void open_key(IniParse& parse, const std::string& line, size_t indent, size_t line_number) {
    const size_t delimiter = line.find_first_of("=:");
    if (!parse.in_section) {
        fail_at(parse, line_number, "a key before the first [section]");
    }
    if (delimiter == std::string::npos || trim(line.substr(0, delimiter)).empty()) {
        fail_at(parse, line_number, "neither a [section] nor a key = value line");
    }
    parse.key = to_lower(trim(line.substr(0, delimiter)));
    // A "key" may be a secret pasted twice: only line numbers are named.
    if (const auto [first, added] = parse.seen_keys.emplace(parse.key, line_number); !added) {
        fail_at(parse, line_number,
                "its key was already set on line " + std::to_string(first->second) +
                    " of the same section");
    }
    parse.lines = {trim(line.substr(delimiter + 1))};
    parse.indent = indent;
}

void parse_line(IniParse& parse, const std::string& raw, size_t line_number) {
    const std::string line = trim(raw);
    if (line.empty()) {
        if (!parse.key.empty()) {
            parse.lines.push_back("");
        }
        return;
    }
    if (line[0] == '#' || line[0] == ';') {
        return;
    }
    const size_t indent = raw.find_first_not_of(ASCII_SPACE);
    if (!parse.key.empty() && indent > parse.indent) {
        parse.lines.push_back(line);
        return;
    }
    close_value(parse);
    const size_t close = line.rfind(']');
    if (line[0] == '[' && close != std::string::npos && close > 1) {
        open_section(parse, line.substr(1, close - 1), line_number);
        return;
    }
    open_key(parse, line, indent, line_number);
}

}  // namespace

IniSection with_defaults(IniSection section, const IniSection& defaults) {
    section.insert(defaults.begin(), defaults.end());
    return section;
}

IniFile parse_aws_ini(const std::string& text, const std::string& source) {
    IniParse parse;
    parse.source = source;
    std::istringstream in(text);
    std::string raw;
    for (size_t line_number = 1; std::getline(in, raw); ++line_number) {
        parse_line(parse, raw, line_number);
    }
    close_value(parse);
    IniFile file;
    if (const auto defaults = parse.sections.find("DEFAULT"); defaults != parse.sections.end()) {
        file.defaults = std::move(defaults->second);
        parse.sections.erase(defaults);
    }
    file.sections = std::move(parse.sections);
    return file;
}

IniFile load_aws_ini_file(const std::string& path) {
    // Something other than a regular file where the file is looked for counts as
    // no file, as a missing one does.
    const auto text = read_settings_file(path, AWS_SHARED_FILE_LIMIT, true);
    return text ? parse_aws_ini(*text, path) : IniFile{};
}

std::string read_aws_token_file(const std::string& path, const std::string& what) {
    try {
        if (auto text = read_settings_file(path, AWS_TOKEN_FILE_LIMIT)) {
            return std::move(*text);
        }
    } catch (const Failure& failure) {
        throw Failure(FailureKind::S3, what + ": " + failure.what());
    }
    throw Failure(FailureKind::S3, what + ": " + path + " does not exist");
}

IniSection parse_nested_section(const std::string& value) {
    IniSection nested;
    std::istringstream in(value);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty()) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw Failure(FailureKind::S3,
                          "Cannot parse an indented sub-section line: it has no \"=\"");
        }
        nested[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    return nested;
}

}  // namespace velmora::platform::aws

namespace velmora::platform::aws {

namespace {

// Appends the quoted part that starts at text[i] (the quote) to `word`; returns
// the index of the closing quote.
size_t take_quoted(const std::string& text, size_t i, std::string& word) {
    const char quote = text[i];
    for (++i; i < text.size() && text[i] != quote; ++i) {
        // Inside double quotes a backslash escapes only these characters.
        if (quote == '"' && text[i] == '\\' && i + 1 < text.size() &&
            std::string("\\\"$`\n").find(text[i + 1]) != std::string::npos) {
            ++i;
        }
        word += text[i];
    }
    if (i >= text.size()) {
        throw Failure(FailureKind::S3, "Unterminated quote in a command line of the AWS config");
    }
    return i;
}

}  // namespace

std::vector<std::string> split_shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::optional<std::string> word;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (word) {
                words.push_back(*word);
                word.reset();
            }
            continue;
        }
        if (!word) {
            word.emplace();
        }
        if (c == '\'' || c == '"') {
            i = take_quoted(text, i, *word);
        } else if (c == '\\' && i + 1 < text.size()) {
            *word += text[++i];
        } else {
            *word += c;
        }
    }
    if (word) {
        words.push_back(*word);
    }
    return words;
}

}  // namespace velmora::platform::aws
