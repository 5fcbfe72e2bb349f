// The device environment: parsing of the captured boot environment, the
// version files and the hardware version on plain files, the writer's command,
// and the reader and probe end to end through the real shell, with a
// stand-in /tmp/bin/cat in the test's private /tmp serving the kernel texts.
#include "environment/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/process.h"

namespace {

using testsupport::capture_stdout;
using testsupport::read_file;

// A private directory with helpers to place files in it.
class Files : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test writes to paths built from
    // an empty directory name.
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path.string();
    }
    // Writes the text byte for byte and returns the full path. The temporary stream is closed at
    // the end of its statement, so the text is on file before the caller hands the path to a
    // parser. A name used twice replaces the earlier text.
    std::string put(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    testsupport::TempDir tmp_{"envtest"};
    std::string dir_;
};

// An expected table entry. With region set, the two addresses are compared and text is ignored;
// otherwise text alone is compared.
struct Entry {
    std::string name;
    std::string text;     // for text entries
    bool region = false;  // mtdN entry
    uint32_t start_addr = 0;
    uint32_t end_addr = 0;
};
Entry text_entry(std::string name, std::string text) {
    return {std::move(name), std::move(text)};
}
// The empty text is a placeholder, since region entries are checked through their addresses.
Entry region_entry(std::string name, uint32_t start, uint32_t end) {
    return {std::move(name), "", true, start, end};
}

// ---- Boot environment lines ----

struct BootCase {
    // Also becomes the test's name once the generator at the end of the case list has replaced its
    // punctuation.
    const char* what;
    std::string file;
    std::vector<Entry> entries;
    std::string log;  // a text the log must hold, or empty
};

// Joins the file helpers with the case parameter, so each case runs with its own directory.
class BootEnvLines : public Files, public ::testing::WithParamInterface<BootCase> {};

// Parses one captured text and compares the table entry by entry. A bad line costs only itself:
// the refused cases expect result 0 as well, and show the refusal through the missing entry and
// the log.
TEST_P(BootEnvLines, GiveTheseEntries) {
    const BootCase& c = GetParam();
    const std::string path = put("env", c.file);
    // Zeroed so that an unused entry has an empty name, which the check after the loop relies on.
    env_info table[kEnvTableSize] = {};
    int count = 0;
    int result = -1;
    const std::string log =
        capture_stdout([&] { result = env_parse_boot_file(path.c_str(), table, &count); });
    ASSERT_EQ(result, 0);
    // Fatal, because the loop below indexes the table by the expected number of entries.
    ASSERT_EQ(count, static_cast<int>(c.entries.size())) << log;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const Entry& e = c.entries[i];
        EXPECT_EQ(table[i].name, e.name) << i;
        if (e.region) {
            EXPECT_EQ(table[i].region().start_addr, e.start_addr) << e.name;
            EXPECT_EQ(table[i].region().end_addr, e.end_addr) << e.name;
        } else {
            EXPECT_EQ(table[i].value, e.text) << e.name;
        }
    }
    // The entry after the last one must still be unnamed. This catches a dropped line whose name
    // was stored before its value was refused.
    EXPECT_EQ(table[count].name[0], '\0');
    if (!c.log.empty()) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

// The longest name and value accepted. Joined by one blank they make 49 + 1 + 99 = 149 characters,
// which is also the longest line accepted.
const std::string k49(49, 'n');
const std::string k99(99, 'v');

// Region numbers are hexadecimal with or without 0x, so "10" reads as 0x10, and 100000000 needs 33
// bits and reads as 0. The first blank or tab ends the name and whatever follows belongs to the
// value, which is why a second space is kept. With two blanks between the longest name and value
// the line has 150 characters, and the line limit answers before the value limit. A last line
// without a line feed is dropped even when it is well formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootEnvLines,
    ::testing::Values(
        BootCase{"region with 0x",
                 "mtd3 0x90020000,0x90200000\n",
                 {region_entry("mtd3", 0x90020000, 0x90200000)},
                 "pvar:mtd3 pval:0x90020000"},
        BootCase{"region without 0x, blank after comma",
                 "mtd3 90020000, 90200000\n",
                 {region_entry("mtd3", 0x90020000, 0x90200000)},
                 ""},
        BootCase{"blank before the comma: second number missing",
                 "mtd3 10 ,20\n",
                 {region_entry("mtd3", 0x10, 0)},
                 ""},
        BootCase{"one number", "mtd4 0x10\n", {region_entry("mtd4", 0x10, 0)}, ""},
        BootCase{"no number", "mtd5 zz\n", {region_entry("mtd5", 0, 0)}, ""},
        BootCase{"number past 32 bits reads 0",
                 "mtd5 100000000,20\n",
                 {region_entry("mtd5", 0, 0x20)},
                 ""},
        BootCase{"blanks only: dropped", "mtd6  \t\n", {}, ""},
        BootCase{"empty value: dropped", "mtd7 \n", {}, ""},
        BootCase{"not a kept name", "bootdelay 3\nmtd10 1,2\n", {}, "pvar:bootdelay pval:3"},
        BootCase{"name alone", "SW_OEM\n", {}, "invalid env\n"},
        BootCase{"empty line", "\n", {}, "invalid env\n"},
        BootCase{"tab separator", "SW_OEM\t7\n", {text_entry("SW_OEM", "7")}, ""},
        BootCase{"two spaces keep a blank", "SW_OEM  7\n", {text_entry("SW_OEM", " 7")}, ""},
        BootCase{
            "carriage return stays", "SW_protect 1\r\n", {text_entry("SW_protect", "1\r")}, ""},
        BootCase{"final line without line feed",
                 "MID_VERSION 1\nSW_OEM 7",
                 {text_entry("MID_VERSION", "1")},
                 ""},
        BootCase{"name of 49 accepted", k49 + " 1\n", {}, "pvar:" + k49},
        BootCase{"name of 50 refused", k49 + "n 1\n", {}, "env name too long\n"},
        BootCase{"value of 99 accepted",
                 "Mtd2Version " + k99 + "\n",
                 {text_entry("Mtd2Version", k99)},
                 ""},
        BootCase{"value of 100 refused", "Mtd2Version " + k99 + "v\n", {}, "env value too long\n"},
        BootCase{"line of 149 accepted", k49 + " " + k99 + "\n", {}, "pvar:"},
        BootCase{"line of 150 refused", k49 + "  " + k99 + "\n", {}, "env data too long\n"},
        BootCase{"a very long line is dropped whole",
                 std::string(5000, 'x') + " 1\nSW_OEM 2\n",
                 {text_entry("SW_OEM", "2")},
                 "env data too long\n"},
        BootCase{"a name twice gives two entries",
                 "SW_OEM 1\nSW_OEM 2\n",
                 {text_entry("SW_OEM", "1"), text_entry("SW_OEM", "2")},
                 ""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "region with 0x" becomes
        // "region_with_0x". Two descriptions that differ only in punctuation would collide.
        std::string n = info.param.what;
        for (char& ch : n) {
            // The cast matters because isalnum is undefined for negative character values.
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

TEST_F(Files, ThirtyEntriesThenEveryLineIsTooMany) {
    std::string text;
    // Thirty-two valid lines, numbered 0 to 31: the first thirty fill the table, and 30 and 31
    // find it full.
    for (int i = 0; i < 32; ++i) {
        text += "SW_OEM " + std::to_string(i) + "\n";
    }
    // This line has no value and would normally be logged as invalid. Here it has to be counted as
    // one too many, which shows that the room check comes before the format check.
    text += "garbage\n";
    const std::string path = put("env", text);
    env_info table[kEnvTableSize] = {};
    int count = 0;
    const std::string log =
        capture_stdout([&] { env_parse_boot_file(path.c_str(), table, &count); });
    EXPECT_EQ(count, 30);
    // The thirtieth entry still holds its own line's number, so the later lines did not overwrite
    // it.
    EXPECT_STREQ(table[29].value, "29");
    size_t many = 0;
    // Counts the occurrences by searching again from one character past the last hit.
    for (size_t at = log.find("env data too many"); at != std::string::npos;
         at = log.find("env data too many", at + 1)) {
        ++many;
    }
    EXPECT_EQ(many, 3u);  // two more SW_OEM lines and the garbage line
    EXPECT_EQ(log.find("invalid env"), std::string::npos);
}

// The result is negative 88, and the count stays as the caller set it.
TEST_F(Files, MissingBootFileIs88) {
    env_info table[kEnvTableSize] = {};
    int count = 0;
    EXPECT_EQ(env_parse_boot_file((dir_ + "/none").c_str(), table, &count), -88);
    EXPECT_EQ(count, 0);
}

// The search goes by position: of two equal names at 3 and 7 the lower index wins, and the unnamed
// entries before and between them do not stop it. Index 29 shows that the last usable entry is
// searched too.
TEST_F(Files, GetMtdInfoFindsFirstExactName) {
    env_info table[kEnvTableSize] = {};
    std::snprintf(table[3].name, sizeof table[3].name, "mtd1");
    std::snprintf(table[7].name, sizeof table[7].name, "mtd1");
    std::snprintf(table[29].name, sizeof table[29].name, "last");
    unsigned index = 99;
    EXPECT_EQ(get_mtd_info(table, "mtd1", &index), 0);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(get_mtd_info(table, "last", &index), 0);
    EXPECT_EQ(index, 29u);
    // Set back to a value no lookup returns, so that the check after the failed searches proves
    // the index was left alone.
    index = 99;
    // Neither another case nor a mere prefix of the name matches.
    EXPECT_EQ(get_mtd_info(table, "MTD1", &index), -1);
    EXPECT_EQ(get_mtd_info(table, "mtd", &index), -1);
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(get_mtd_info(nullptr, "mtd1", &index), -1);
    EXPECT_EQ(get_mtd_info(table, nullptr, &index), -1);
    EXPECT_EQ(get_mtd_info(table, "mtd1", nullptr), -1);
}

// Conversion skips leading blanks, takes a sign and stops at the first character that is no digit,
// so " -12x" gives -12. 4294967297 is 2^32 + 1, and the low 32 bits leave 1.
TEST(EnvTextInt, ReadsLikeDecimalConversion) {
    env_info table[kEnvTableSize] = {};
    const char* values[] = {" -12x", "abc", "+7", "4294967297"};
    const int expect[] = {-12, 0, 7, 1};
    for (int i = 0; i < 4; ++i) {
        std::snprintf(table[i].name, sizeof table[i].name, "V%d", i);
        std::snprintf(table[i].value, sizeof table[i].value, "%s", values[i]);
        EXPECT_EQ(env_text_int(table, table[i].name), expect[i]) << values[i];
    }
    // An absent name gives 0, the same as a text without digits, so callers cannot tell the two
    // apart by the result.
    EXPECT_EQ(env_text_int(table, "absent"), 0);
}

// ---- Version files and the software version ----

TEST_F(Files, VersionFilesInOrderMissingOnesPassedOver) {
    // Mtd6Version stands before RomVersion in the file, yet the table has them the other way
    // round: the order comes from the reader's own list of keys, not from the lines.
    const std::string app =
        put("app.conf", "[Version]\nMtd6Version = 6.6.6.6\nRomVersion=1.2.3.4\n[Other]\nx=1\n");
    // The key lies under another section than Version, so it gives no entry.
    const std::string root = put("root.conf", "[Other]\nMtd0Version = 0.0.0.1\n");
    env_info table[kEnvTableSize] = {};
    // Reading appends at the count, so entry 0 is left for what the boot environment supplied.
    int count = 1;  // one boot-environment entry before
    env_read_version_files(table, &count, app.c_str(), (dir_ + "/none").c_str(), root.c_str());
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(table[1].name, "RomVersion");
    EXPECT_STREQ(table[1].value, "1.2.3.4");
    EXPECT_STREQ(table[2].name, "Mtd6Version");
    EXPECT_STREQ(table[2].value, "6.6.6.6");
}

TEST_F(Files, VersionEntriesNeedRoom) {
    const std::string app = put("app.conf", "[Version]\nRomVersion=1.2.3.4\n");
    const std::string sw = put("sw", "9.9.9.9,x\n");
    env_info table[kEnvTableSize] = {};
    // Claims a full table without filling it. Any entry written in spite of that would show as a
    // name in an otherwise empty table.
    int count = 30;
    env_read_version_files(table, &count, app.c_str(), app.c_str(), app.c_str());
    // A version that finds no room is dropped without an error: the result is 0 although nothing
    // was added.
    EXPECT_EQ(env_parse_software_file(sw.c_str(), table, &count), 0);
    EXPECT_EQ(count, 30);
    for (const env_info& e : table) {
        EXPECT_EQ(e.name[0], '\0');
    }
}

// The version is compared only when result is 0; the failing cases expect an unchanged count
// instead.
struct SoftwareCase {
    std::string file;
    int result;
    std::string version;
};

class SoftwareVersion : public Files, public ::testing::WithParamInterface<SoftwareCase> {};

// The version is the first line up to its comma. A comma on a later line does not help, so such a
// file gives -88 just like one with no comma.
TEST_P(SoftwareVersion, FirstLineBeforeComma) {
    const SoftwareCase& c = GetParam();
    const std::string path = put("sw", c.file);
    env_info table[kEnvTableSize] = {};
    int count = 0;
    EXPECT_EQ(env_parse_software_file(path.c_str(), table, &count), c.result);
    if (c.result == 0) {
        // Fatal, so that entry 0 is not examined when no entry was made.
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(table[0].name, "Mtd1Version");
        EXPECT_EQ(table[0].value, c.version);
    } else {
        EXPECT_EQ(count, 0);
    }
}

// An empty version before the comma is accepted. A version of 120 characters is cut to the 99 that
// fit a value, and that still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwareVersion,
    ::testing::Values(SoftwareCase{"1.2.3.4,extra\n", 0, "1.2.3.4"}, SoftwareCase{",\n", 0, ""},
                      SoftwareCase{"1.2.3.4\n", -88, ""},
                      SoftwareCase{"1.2.3.4\nfoo,bar\n", -88, ""}, SoftwareCase{"", -88, ""},
                      SoftwareCase{std::string(120, '7') + ",x\n", 0, std::string(99, '7')},
                      // the first 148 characters are read: a comma after them is not seen
                      SoftwareCase{std::string(148, '1') + ",x\n", -88, ""}));

// Shares its result with a file that has no comma, so the code alone does not say which of the two
// happened.
TEST_F(Files, MissingSoftwareFileIs88) {
    env_info table[kEnvTableSize] = {};
    int count = 0;
    EXPECT_EQ(env_parse_software_file((dir_ + "/none").c_str(), table, &count), -88);
}

// ---- Hardware version texts ----

struct HwCase {
    // The hw list may be shorter than the eight bytes: only the listed ones are compared, and the
    // failing cases list none.
    const char* text;
    int result;
    std::vector<int> hw;
    const char* log;
};

class HardwareText : public ::testing::TestWithParam<HwCase> {};

// Splits one text into eight bytes and checks result, bytes and log together.
TEST_P(HardwareText, Splits) {
    const HwCase& c = GetParam();
    unsigned char hw[8] = {};
    int result = 0;
    const std::string log = capture_stdout([&] { result = hwver_parse_text(c.text, hw); });
    EXPECT_EQ(result, c.result) << log;
    for (size_t i = 0; i < c.hw.size(); ++i) {
        EXPECT_EQ(hw[i], c.hw[i]) << i;
    }
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
}

// Each number is reduced to its low byte: 300 - 256 gives 44, -1 gives 255, and "x7" has no
// leading digit and gives 0. The twenty nines overflow the conversion and end as 255. Empty fields
// between, before or after dots are skipped. A line feed after a final dot is not empty, though:
// it counts as a ninth field, so "1.2.3.4.5.6.7.8." passes only without one. More than eight
// fields give fail1 and fewer give fail2.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareText,
    ::testing::Values(
        HwCase{
            "52.0.1.3.18.0.0.1\n", 0, {52, 0, 1, 3, 18, 0, 0, 1}, "hw_version: 52.0.1.3.18.0.0.1"},
        HwCase{"300.-1.x7.1.1.1.1.1", 0, {44, 255, 0, 1, 1, 1, 1, 1}, "hw_version: 44.255.0."},
        HwCase{"1..2.3.4.5.6.7.8", 0, {1, 2, 3, 4, 5, 6, 7, 8}, "hw_version:"},
        HwCase{".1.2.3.4.5.6.7.8.", 0, {1, 2, 3, 4, 5, 6, 7, 8}, "hw_version:"},
        HwCase{"99999999999999999999.0.0.0.0.0.0.0", 0, {255, 0}, "hw_version:"},
        HwCase{"1.2.3.4.5.6.7.8.\n", -1, {}, "read hwver fail1\n"},
        HwCase{"1.2.3.4.5.6.7.8.9", -1, {}, "read hwver fail1\n"},
        HwCase{"1.2.3.4.5.6.7", -1, {}, "hwver read fail2\n"},
        HwCase{"", -1, {}, "hwver read fail2\n"}));

TEST_F(Files, HardwareFileUsesFirst99Characters) {
    unsigned char hw[8] = {};
    // The ninth number lies past the 99th character and is not seen.
    const std::string path = put("hw", "1.2.3.4.5.6.7.8" + std::string(90, ' ') + ".9\n");
    // The eight numbers take 15 characters and the blanks 90, so the ninth number's dot is
    // character 106. If it were read, the text would have nine fields and be refused. The blanks
    // left behind the 8 do not disturb its conversion.
    EXPECT_EQ(hwver_parse_file(path.c_str(), hw), 0);
    EXPECT_EQ(hw[7], 8);
    // A missing hardware file gives -1, unlike the -88 of the boot and software files.
    EXPECT_EQ(hwver_parse_file((dir_ + "/none").c_str(), hw), -1);
}

// ---- The writer's command ----

TEST(SetEnvCommand, FormsAndLimits) {
    // Room for 255 characters and the closing NUL, the size the limits below are measured against.
    char command[256];
    EXPECT_EQ(env_set_command("SW_OEM", "3", command), 0);
    EXPECT_STREQ(command, "echo \"SW_OEM 3\" >/proc/avalanche/env ");
    // With an empty value the blank after the name goes too, so the command writes the bare name.
    EXPECT_EQ(env_set_command("SW_OEM", "", command), 0);
    EXPECT_STREQ(command, "echo \"SW_OEM\" >/proc/avalanche/env ");

    const std::string name(200, 'N');
    // The fixed text before the name has 6 characters and the text after the value 23, so 6 + 200
    // + 1 + 25 + 23 = 255 just fits.
    EXPECT_EQ(env_set_command(name.c_str(), std::string(25, '1').c_str(), command), 0);
    EXPECT_EQ(std::strlen(command), 255u);
    // Without a value there is no separating blank either, and 6 + 226 + 23 gives the same 255.
    EXPECT_EQ(env_set_command(std::string(226, 'N').c_str(), "", command), 0);
    std::string log = capture_stdout([&] {
        // One more character makes 256, which leaves no place for the NUL.
        EXPECT_EQ(env_set_command(name.c_str(), std::string(26, '1').c_str(), command), -1);
    });
    EXPECT_NE(log.find("env str too long!\n"), std::string::npos);
    // The buffer held the previous command until now. A refusal must empty it, or a caller that
    // ignored the result would run the old command.
    EXPECT_EQ(command[0], '\0');
    log = capture_stdout([&] { EXPECT_EQ(env_set_command(nullptr, "1", command), -1); });
    EXPECT_NE(log.find("penv_name NULL!\n"), std::string::npos);
    log = capture_stdout([&] { EXPECT_EQ(env_set_command("SW_OEM", nullptr, command), -1); });
    EXPECT_NE(log.find("penv_value NULL!\n"), std::string::npos);
}

TEST(SetEnvCommand, NoTextChangesWhatTheCommandDoes) {
    char command[256];
    // Name and value stand inside double quotes in the command. A dollar sign, backquote,
    // backslash or quote keeps its meaning for the shell there, and a line feed would add a second
    // line to the write. Such texts are refused rather than escaped.
    const char* bad_values[] = {
        "1\nMID_VERSION 0", "$(reboot)", "`reboot`", "1\" ; reboot ; \"", "a\\c", "1\r", "${IFS}"};
    for (const char* value : bad_values) {
        EXPECT_EQ(env_set_command("SW_OEM", value, command), -1) << value;
        EXPECT_EQ(command[0], '\0');
    }
    // Names follow a stricter rule than values. A blank would move the border between name and
    // value, and echo could take a leading dash as an option when no value follows.
    const char* bad_names[] = {"", "SW OEM", "a;reboot", "-n", "x>y", "a\"b"};
    for (const char* name : bad_names) {
        EXPECT_EQ(env_set_command(name, "1", command), -1) << name;
    }
    // Blanks, commas, dashes and apostrophes are plain text inside double quotes, so values may
    // hold them.
    const char* good_values[] = {"1.2.3.4", "-5", "0x90000000,0x90200000", "a b'c"};
    for (const char* value : good_values) {
        EXPECT_EQ(env_set_command("Mtd_2", value, command), 0) << value;
    }
}

// ---- End to end through the shell ----

// A stand-in /tmp/bin/cat serving the kernel texts from files of the test;
// each run is counted in /tmp/cat_runs.
class KernelTexts : public Files {
  protected:
    // The base comes first because the script below has the test's directory written into it.
    void SetUp() override {
        Files::SetUp();
        // The result is not checked: the folder may remain from an earlier test, and that is fine.
        mkdir("/tmp/bin", 0755);
        // The script notes the run before anything can end it, so failed runs are counted too. It
        // then maps the requested kernel path to a file of the test. A file named fail makes it
        // exit 1; a text that was not placed gives no output but exit 0, which the reader sees as
        // an empty capture.
        const std::string script =
            "#!/bin/sh\n"
            "echo run >> /tmp/cat_runs\n"
            "case \"$1\" in\n"
            "  /proc/avalanche/env) f=" +
            dir_ +
            "/env ;;\n"
            "  /proc/ver/software) f=" +
            dir_ +
            "/sw ;;\n"
            "  /proc/misc/hwver) f=" +
            dir_ +
            "/hw ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n"
            "[ -e " +
            dir_ +
            "/fail ] && exit 1\n"
            "[ -e \"$f\" ] && exec /bin/cat \"$f\"\n"
            "exit 0\n";
        // The stream is closed at the end of this statement. A script still open for writing could
        // not be executed.
        std::ofstream("/tmp/bin/cat") << script;
        chmod("/tmp/bin/cat", 0755);
        // Starts the count from zero even if an earlier process left the file behind.
        unlink("/tmp/cat_runs");
    }
    // The script points into this test's directory, so it must not outlive the test.
    void TearDown() override {
        unlink("/tmp/bin/cat");
        unlink("/tmp/cat_runs");
    }
    // Counts the lines of the run file. If the script has not run, the file does not exist, the
    // first read fails and the result is 0.
    int runs() {
        std::ifstream in("/tmp/cat_runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    }
};

TEST_F(KernelTexts, ReadEnvFillsBootEntriesThenSoftwareVersion) {
    // The bootdelay line is not a kept name, so SW_OEM takes entry 0 and the region entry 1.
    put("env", "bootdelay 1\nSW_OEM 7\nmtd1 0x90020000,0x90200000\n");
    put("sw", "2.0.1.5,built today\n");
    env_info table[kEnvTableSize] = {};
    int result = 0;
    const std::string log = capture_stdout([&] { result = read_env(table); });
    ASSERT_EQ(result, 0) << log;
    EXPECT_NE(log.find("shellcmd:/tmp/bin/cat /proc/avalanche/env > /tmp/avalanche_env_file"),
              std::string::npos);
    EXPECT_NE(log.find("shellcmd:/tmp/bin/cat /proc/ver/software > /tmp/ver_software"),
              std::string::npos);
    EXPECT_STREQ(table[0].name, "SW_OEM");
    EXPECT_STREQ(table[1].name, "mtd1");
    EXPECT_EQ(table[1].region().end_addr, 0x90200000u);
    // The version files of the device are not on this host: next comes Mtd1Version.
    EXPECT_STREQ(table[2].name, "Mtd1Version");
    EXPECT_STREQ(table[2].value, "2.0.1.5");
    // Nothing follows the software version, so the table ends at the first unnamed entry.
    EXPECT_EQ(table[3].name[0], '\0');
    // One run for each of the two texts: a capture with content is not repeated.
    EXPECT_EQ(runs(), 2);
}

TEST_F(KernelTexts, ReadEnvFailures) {
    env_info table[kEnvTableSize] = {};
    // Refused before any command is started; the count of one after the next call would otherwise
    // be higher.
    EXPECT_EQ(read_env(nullptr), -1);
    put("fail", "");
    EXPECT_EQ(read_env(table), -1);
    // A command that exits with an error is not retried, and the software version is not asked for
    // after it.
    EXPECT_EQ(runs(), 1);
    unlink((dir_ + "/fail").c_str());
    // Empty captures are retried five times; an empty boot environment gives
    // no entries, a software version without comma gives -88.
    unlink("/tmp/cat_runs");
    // No env file is placed, so the boot capture succeeds but stays empty, while the software text
    // is there and merely lacks its comma.
    put("sw", "no comma\n");
    EXPECT_EQ(read_env(table), -88);
    // Five tries for the empty boot environment, then a single one for the software text.
    EXPECT_EQ(runs(), 5 + 1);
    EXPECT_EQ(table[0].name[0], '\0');
}

TEST_F(KernelTexts, HardwareVersionThroughTheShell) {
    unsigned char hw[8] = {};
    put("hw", "52.0.1.3.18.0.0.1\n");
    EXPECT_EQ(get_hardware_version(hw), 0);
    EXPECT_EQ(hw[0], 52);
    EXPECT_EQ(hw[4], 18);
    // Text on the first try, so no retry.
    EXPECT_EQ(runs(), 1);
    unlink((dir_ + "/hw").c_str());
    unlink("/tmp/cat_runs");
    // With the text gone the script exits 0 without output. After five empty tries the empty text
    // is parsed, and the parser reports too few numbers.
    std::string log = capture_stdout([&] { EXPECT_EQ(get_hardware_version(hw), -1); });
    EXPECT_NE(log.find("hwver read fail2\n"), std::string::npos);
    EXPECT_EQ(runs(), 5);
    put("fail", "");
    EXPECT_EQ(get_hardware_version(hw), -1);
}

// Links planted at the capture files (fixed paths in /tmp, open to every
// process) are removed, not written through: their target, outside /tmp in
// the test's private /var, keeps its text, and each capture is a regular file.
TEST_F(KernelTexts, CapturesDoNotFollowPlantedLinks) {
    // Holds a known text, so a capture written through one of the links would show as a change.
    const std::string victim = "/var/victim";
    std::ofstream(victim) << "precious\n";
    // A capture left by an earlier test would make symlink fail, hence the removal first.
    for (const char* path : {kBootEnvFile, kSoftwareVersionFile, kHardwareVersionFile}) {
        unlink(path);
        ASSERT_EQ(symlink(victim.c_str(), path), 0) << path;
    }
    put("env", "SW_OEM 7\n");
    put("sw", "2.0.1.5,x\n");
    put("hw", "52.0.1.3.18.0.0.1\n");
    env_info table[kEnvTableSize] = {};
    std::string log = capture_stdout([&] { EXPECT_EQ(read_env(table), 0); });
    // The log shows the plain redirect to the fixed path even though the planted link had to be
    // removed.
    EXPECT_NE(log.find("shellcmd:/tmp/bin/cat /proc/avalanche/env > /tmp/avalanche_env_file\n"),
              std::string::npos);
    EXPECT_STREQ(table[0].name, "SW_OEM");
    EXPECT_STREQ(table[1].value, "2.0.1.5");
    unsigned char hw[8] = {};
    log = capture_stdout([&] { EXPECT_EQ(get_hardware_version(hw), 0); });
    EXPECT_NE(log.find("shellcmd:/tmp/bin/cat /proc/misc/hwver > /tmp/ver_hardware\n"),
              std::string::npos);
    EXPECT_EQ(hw[4], 18);
    EXPECT_EQ(read_file(victim), "precious\n");
    for (const char* path : {kBootEnvFile, kSoftwareVersionFile, kHardwareVersionFile}) {
        struct stat st;
        // lstat looks at the path itself. stat would follow a surviving link to its target, find a
        // regular file there and pass.
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    // A link planted at a captured file after its capture is not read through.
    unlink(kHardwareVersionFile);
    // The target holds a valid version, so the -1 below comes from refusing the link and not from
    // a parse error.
    std::ofstream(dir_ + "/other") << "1.2.3.4.5.6.7.8\n";
    ASSERT_EQ(symlink((dir_ + "/other").c_str(), kHardwareVersionFile), 0);
    EXPECT_EQ(hwver_parse_file(kHardwareVersionFile, hw), -1);
}

TEST(DoSetEnv, FailingShellIsReportedOnce) {
    // There is no boot-environment interface on this host: the redirect fails.
    std::string log;
    int result = 0;
    log = capture_stdout([&] { result = do_set_env("SW_OEM", "3"); });
    EXPECT_EQ(result, -1);
    // The command is logged before it runs and once more with the failure. It ends in a blank
    // itself, which explains the two blanks before "shellcmd failed!".
    EXPECT_NE(log.find("\nshellcmd:echo \"SW_OEM 3\" >/proc/avalanche/env \n"), std::string::npos);
    EXPECT_NE(log.find("echo \"SW_OEM 3\" >/proc/avalanche/env  shellcmd failed!\n"),
              std::string::npos)
        << log;
    // The value is refused while the command is built, so no shell starts: the log has no command
    // line, and the file the text would have created does not exist.
    log = capture_stdout([&] { result = do_set_env("SW_OEM", "$(touch /tmp/owned)"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(log.find("shellcmd:"), std::string::npos);
    EXPECT_NE(access("/tmp/owned", F_OK), 0);
}

}  // namespace
