/*
 * Runs system_type_check on small XML documents written to a temporary host configuration and
 * compares both its answer and the one line it logs. Most tests are tables of Case rows passed to
 * the fixture's `expect`, which restarts the log, writes the document and runs the check. The
 * tables fix which element supplies the DBServer address, what counts as a parse error, and how
 * entities, deep nesting and large files are handled. The last tests call the check directly, for
 * files that are not regular, a missing file and the default host.
 */
#include "checks/eligibility.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/host_on.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing_support::log_lines;
using testing_support::TempDir;
using testing_support::write_text_file;

const std::string ELIGIBLE =
    "INFO [System Check] System type is site-server or standalone (DBServer == 127.0.0.1).";
// Expected when no element counts as the general section. A section that is found but holds no
// address gives not_eligible("None") instead.
const std::string NO_SECTION =
    "WARNING [System Check] No <section name=\"general\"> in quarnConfig.xml";

// `address` is the value exactly as read, blanks included. An empty value gives "(DBServer = )", a
// missing one "(DBServer = None)".
std::string not_eligible(const std::string& address) {
    return "INFO [System Check] System type is NOT eligible (DBServer = " + address + ").";
}

// A configuration whose general section holds `entries`.
std::string config(const std::string& entries) {
    // Another section stands before the general one, so a check that simply took the first section
    // would fail.
    return "<?xml version=\"1.0\"?>\n<quarnConfig>\n  <section name=\"network\"/>\n"
           "  <section name=\"general\">\n" +
           entries + "\n  </section>\n</quarnConfig>\n";
}

// The value is inserted without escaping, so a case can pass markup such as CDATA, a comment or an
// entity reference.
std::string db_server(const std::string& value) {
    return "<setting name=\"DBServer\"><value>" + value + "</value></setting>";
}

// Reserves the full size first, as the nesting cases ask for 300000 copies. Zero times gives an
// empty text.
std::string repeated(const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * times);
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// One document and what the check must make of it. A `line` ending in "*" matches every log line
// that begins with the rest.
struct Case {
    std::string name;
    std::string xml;
    bool eligible;
    std::string line;
};

// Gives each test its own directory, with the log and the host configuration inside it.
class SystemTypeCheck : public ::testing::Test {
  protected:
    void SetUp() override { testing_support::start_log_in(dir.path()); }

    // Runs the check on `xml` and compares the result and the single log line.
    void expect(const Case& c) {
        // Restarted here as well as in SetUp, because a table calls this many times in one test
        // and each call expects exactly one line.
        testing_support::start_log_in(dir.path());
        write_text_file(path, c.xml);
        EXPECT_EQ(system_type_check(host), c.eligible) << c.name;
        const auto lines = log_lines(dir.path());
        // Guards lines[0] below. A failed ASSERT leaves only this function, so the table goes on
        // with its next case.
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << testing::PrintToString(lines);
        if (!c.line.empty() && c.line.back() == '*') {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(lines[0].rfind(c.line.substr(0, c.line.size() - 1), 0), 0u)
                << c.name << ": " << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.line) << c.name;
        }
    }

    // The order matters: host is built from dir, and path is a reference into host, not a copy, so
    // it always names the file that the check reads.
    TempDir dir;
    const Host host = testing_support::host_on(dir.path());
    const std::string& path = host.host_config;
};

TEST_F(SystemTypeCheck, ReadsTheFirstDbServerValueOfTheFirstGeneralSection) {
    // The address is compared exactly, without trimming and without resolving "localhost". Text
    // split by a comment is joined first: "127.0" and ".0.1" make 127.0.0.1. Text within a child
    // element of the value does not count, and the first DBServer entry decides even when it has
    // no value.
    const std::vector<Case> cases = {
        {"plain", config(db_server("127.0.0.1")), true, ELIGIBLE},
        {"after other entries",
         config("<a name=\"x\"><value>1</value></a><b/>" + db_server("127.0.0.1")), true, ELIGIBLE},
        {"entry of any name and namespace",
         config("<p:item xmlns:p=\"urn:p\" name=\"DBServer\"><value>127.0.0.1</value></p:item>"),
         true, ELIGIBLE},
        {"cdata", config(db_server("<![CDATA[127.0.0.1]]>")), true, ELIGIBLE},
        {"character reference", config(db_server("127.0.0.&#49;")), true, ELIGIBLE},
        {"comment inside the value", config(db_server("127.0<!-- x -->.0.1")), true, ELIGIBLE},
        {"localhost", config(db_server("localhost")), false, not_eligible("localhost")},
        {"leading blank", config(db_server(" 127.0.0.1")), false, not_eligible(" 127.0.0.1")},
        {"trailing blank", config(db_server("127.0.0.1 ")), false, not_eligible("127.0.0.1 ")},
        {"only blanks", config(db_server("  ")), false, not_eligible("  ")},
        {"empty value", config("<s name=\"DBServer\"><value/></s>"), false, not_eligible("")},
        {"no value", config("<s name=\"DBServer\"><other>127.0.0.1</other></s>"), false,
         not_eligible("None")},
        {"value not a direct child",
         config("<s name=\"DBServer\"><w><value>127.0.0.1</value></w></s>"), false,
         not_eligible("None")},
        {"text inside a child of value", config(db_server("<b>127.0.0.1</b>")), false,
         not_eligible("")},
        {"no DBServer", config("<s name=\"dbserver\"><value>127.0.0.1</value></s>"), false,
         not_eligible("None")},
        {"first DBServer counts even without value",
         config("<s name=\"DBServer\"/>" + db_server("127.0.0.1")), false, not_eligible("None")},
        {"second general section ignored",
         "<c><section name=\"general\"/><section name=\"general\">" + db_server("127.0.0.1") +
             "</section></c>",
         false, not_eligible("None")},
        {"empty section", "<c><section name=\"general\"></section></c>", false,
         not_eligible("None")},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(SystemTypeCheck, SectionAndValueMustCarryNoNamespace) {
    const std::string entry = db_server("127.0.0.1");
    // A default namespace applies to elements but not to attributes without a prefix. Under
    // xmlns="urn:c" the section therefore no longer matches although its name attribute still
    // does, and xmlns="" puts an element back into no namespace. The DBServer entry itself may be
    // in any namespace; its name attribute and its value child may not.
    const std::vector<Case> cases = {
        {"section with xmlns=\"\" under a default namespace",
         "<c xmlns=\"urn:c\"><section xmlns=\"\" name=\"general\">" + entry + "</section></c>",
         true, ELIGIBLE},
        {"prefix declarations alone change nothing",
         "<c xmlns:p=\"urn:p\"><section name=\"general\" p:x=\"1\">" + entry + "</section></c>",
         true, ELIGIBLE},
        {"section under a default namespace on the root",
         "<c xmlns=\"urn:c\"><section name=\"general\">" + entry + "</section></c>", false,
         NO_SECTION},
        {"section declaring a default namespace",
         "<c><section xmlns=\"urn:c\" name=\"general\">" + entry + "</section></c>", false,
         NO_SECTION},
        {"prefixed section",
         "<c xmlns:p=\"urn:p\"><p:section name=\"general\">" + entry + "</p:section></c>", false,
         NO_SECTION},
        {"prefixed name attribute",
         "<c xmlns:p=\"urn:p\"><section p:name=\"general\">" + entry + "</section></c>", false,
         NO_SECTION},
        {"prefixed DBServer name",
         config("<s xmlns:p=\"urn:p\" p:name=\"DBServer\"><value>127.0.0.1</value></s>"), false,
         not_eligible("None")},
        {"prefixed value",
         config("<s xmlns:p=\"urn:p\" name=\"DBServer\"><p:value>127.0.0.1</p:value></s>"), false,
         not_eligible("None")},
        {"value under the entry's default namespace",
         config("<s xmlns=\"urn:s\" name=\"DBServer\"><value>127.0.0.1</value></s>"), false,
         not_eligible("None")},
        {"value declaring a default namespace",
         config("<s name=\"DBServer\"><value xmlns=\"urn:v\">127.0.0.1</value></s>"), false,
         not_eligible("None")},
        {"value with xmlns=\"\" inside a namespaced entry",
         config("<s xmlns=\"urn:s\" name=\"DBServer\"><value xmlns=\"\">127.0.0.1</value></s>"),
         true, ELIGIBLE},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(SystemTypeCheck, GeneralSectionMustBeADirectChildOfTheRoot) {
    const std::string entry = db_server("127.0.0.1");
    // Each of these documents is well-formed, so the result is the warning about a missing
    // section, not a parse error. Element and attribute values are matched with their case.
    const std::vector<Case> cases = {
        {"nested", "<c><group><section name=\"general\">" + entry + "</section></group></c>", false,
         NO_SECTION},
        {"root itself", "<section name=\"general\">" + entry + "</section>", false, NO_SECTION},
        {"name in other case", "<c><section name=\"General\">" + entry + "</section></c>", false,
         NO_SECTION},
        {"element in other case", "<c><Section name=\"general\">" + entry + "</Section></c>", false,
         NO_SECTION},
        {"lone root", "<c/>", false, NO_SECTION},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(SystemTypeCheck, BrokenDocumentsAreParseErrors) {
    const std::string error = "ERROR [System Check] Error parsing " + path + ": ";
    // Broken XML answers false with an ERROR line that names the file and the cause. In the first
    // case the position is that of the "c" in the closing tag: third line, third column. The last
    // case leaves 300000 elements open and accepts any cause, as what matters is that the check
    // returns at all.
    const std::vector<Case> cases = {
        {"mismatched tags", "<c>\n<section name=\"general\">\n</c>", false,
         error + "Start-end tags mismatch at line 3, column 3"},
        {"empty file", "", false, error + "no root element"},
        {"only a declaration", "<?xml version=\"1.0\"?>\n", false, error + "no root element"},
        {"text before the root", "junk<c/>", false, error + "text outside the root element"},
        {"two roots", "<c/><d/>", false, error + "more than one root element"},
        {"text beside the root", "<c/>junk", false, error + "text outside the root element"},
        {"repeated name attribute", config("<s name=\"x\" name=\"DBServer\"/>"), false,
         error + "attribute name repeated in element s"},
        {"unclosed deep nesting", "<c>" + repeated("<a>", 300000), false, error + "*"},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

// Entities are never declared or expanded: a reference stays in the text as written,
// so nothing grows and no file is read.
TEST_F(SystemTypeCheck, HostileDocumentsStayBounded) {
    // Each entity holds ten references to the one before, so lol9 would expand to 10^9 copies of
    // "lol", about 3 GB. The check must report the bare reference instead.
    std::string laughs = "<!DOCTYPE c [\n<!ENTITY lol0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" +
                  repeated("&lol" + std::to_string(i - 1) + ";", 10) + "\">\n";
    }
    laughs += "]>\n";
    // Well-formed, and 300000 * (3 + 4) bytes, about 2.1 MB: below the size limit, so the parser
    // really meets this depth. A parser that recursed once per level could exhaust the stack.
    const std::string nesting = repeated("<a>", 300000) + repeated("</a>", 300000);
    const std::vector<Case> cases = {
        {"billion laughs", laughs + config(db_server("&lol9;")), false, not_eligible("&lol9;")},
        {"external entity",
         "<!DOCTYPE c [<!ENTITY xxe SYSTEM \"file:///etc/shadow\">]>" + config(db_server("&xxe;")),
         false, not_eligible("&xxe;")},
        {"declared entity is not expanded either",
         "<!DOCTYPE c [<!ENTITY ip \"127.0.0.1\">]>" + config(db_server("&ip;")), false,
         not_eligible("&ip;")},
        {"deep nesting before the entry", config(nesting + db_server("127.0.0.1")), true, ELIGIBLE},
        {"deep conditional sections in the DTD",
         "<!DOCTYPE c [" + repeated("<![INCLUDE[", 200000) + repeated("]]>", 200000) + "]>" +
             config(db_server("127.0.0.1")),
         true, ELIGIBLE},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(SystemTypeCheck, OnlyARegularFileOfBoundedSizeIsRead) {
    const std::string error = "ERROR [System Check] Error parsing " + path + ": ";
    // 4 * 2^20 = 4194304 bytes, the number quoted in the failure text.
    const size_t cap = size_t{4} << 20;
    std::string at_cap = config(db_server("127.0.0.1"));
    // Filled up with blanks after the root element, where blanks are allowed and other text is
    // not, so only the size differs between the two cases below.
    at_cap += std::string(cap - at_cap.size(), ' ');
    expect({"exactly at the size limit", at_cap, true, ELIGIBLE});
    expect(
        {"one byte over", at_cap + " ", false, error + "file too large (more than 4194304 bytes)"});

    write_text_file(path, "");
    // truncate needs an existing file, hence the empty one written first. The size becomes
    // 104857600 bytes.
    ASSERT_EQ(::truncate(path.c_str(), off_t{100} << 20), 0);  // 100 MB, sparse
    testing_support::start_log_in(dir.path());
    EXPECT_FALSE(system_type_check(host));
    EXPECT_EQ(log_lines(dir.path()),
              std::vector<std::string>{error + "file too large (more than 4194304 bytes)"});

    // The unary plus turns each lambda into a plain function pointer; two lambdas have different
    // types and could not share one list. Opening a FIFO for reading normally blocks until a
    // writer comes, so a check that did so would hang here.
    for (const auto& make : {+[](const std::string& p) { return ::mkdir(p.c_str(), 0755); },
                             +[](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }}) {
        // Removes the large file in the first round and the empty directory in the second, so the
        // name is free again.
        std::filesystem::remove(path);
        ASSERT_EQ(make(path), 0);
        testing_support::start_log_in(dir.path());
        EXPECT_FALSE(system_type_check(host));
        EXPECT_EQ(log_lines(dir.path()), std::vector<std::string>{error + "not a regular file"});
    }
}

TEST_F(SystemTypeCheck, MissingFileIsAWarning) {
    // A changed copy: the fixture's host is const, and path refers to its configuration.
    Host absent = host;
    absent.host_config = dir / "absent.xml";
    EXPECT_FALSE(system_type_check(absent));
    EXPECT_EQ(log_lines(dir.path()),
              std::vector<std::string>{"WARNING [System Check] Config file not found: " +
                                       dir / "absent.xml"});
}

TEST_F(SystemTypeCheck, TheDevicesHostReadsTheBuiltInPath) {
    // The default host names a fixed path outside the temporary directory. Where that file exists,
    // the result would depend on the machine.
    if (std::filesystem::exists("/opt/quarn2/etc/custom/quarnConfig.xml")) {
        GTEST_SKIP() << "this host has a real host configuration";
    }
    EXPECT_FALSE(system_type_check(default_host()));
    EXPECT_EQ(log_lines(dir.path()),
              std::vector<std::string>{"WARNING [System Check] Config file not found: "
                                       "/opt/quarn2/etc/custom/quarnConfig.xml"});
}

}  // namespace
}  // namespace velmora
