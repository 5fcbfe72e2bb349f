// The profile reader as the version files and the partition layout file are
// read with it: one table of syntax cases through read_profile_string, then
// the search indexes, the loader and the string helpers directly.
#include "environment/inifile.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// A scratch directory for the cases' files, removed at the end.
class TempDir {
  public:
    bool ok() const { return !dir_.path.empty(); }
    // The file's path, or "" when it could not be written whole.
    std::string write(const std::string& name, const std::string& text) {
        // The text is read back and compared, so a full disk stops the test here instead of
        // looking like a parser error.
        const std::filesystem::path file = dir_.path / name;
        testsupport::write_file(file, text);
        return testsupport::read_file(file) == text ? file.string() : "";
    }
    // No case writes a file of this name, so opening it fails.
    std::string missing() const { return (dir_.path / "no-such-file.conf").string(); }

  private:
    testsupport::TempDir dir_{"inifile_test"};
};

// Marks bytes nobody has written. None of the expected values contains it.
constexpr char kFill = '#';
// Larger than the largest size a case passes, 100, so a write past that size lands in bytes the
// test still owns and checks.
constexpr int kValueBuffer = 256;

// Which path the reader gets: a file holding the case's text, a path where no file exists, or a
// null pointer.
enum class File { kText, kMissing, kNull };

// One call of the reader and what it must leave behind. The size is what the reader is told, not
// the real length of the buffer.
struct Case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    int size;
    const char* default_value;
    int result;
    std::optional<std::string> value;  // nullopt: the caller's buffer is untouched
    File file = File::kText;
};

// A file of exactly `at` characters of comment lines, then `tail`.
std::string padded_to(int at, const std::string& head, const std::string& tail) {
    // Needs at to be no smaller than the head, because the subtraction below is unsigned. Whole
    // lines of 100 characters come first, then one shorter line takes up the rest. For 163836 and
    // a head of 4 that is 1638 lines, reaching 163804, and a last line of 32.
    std::string text = head;
    const size_t line = 100;
    while (text.size() + line <= static_cast<size_t>(at)) {
        text += ";" + std::string(line - 2, 'c') + "\n";
    }
    const size_t rest = static_cast<size_t>(at) - text.size();
    // Even a rest of 1 works: it becomes a lone line feed. A rest of 0 adds nothing.
    if (rest > 0) {
        text += std::string(rest - 1, ';') + "\n";
    }
    return text + tail;
}

const std::string kVersion = "[Version]\nRomVersion = 1.2.3.4\n";
// One blank, 97 x, one blank and 51 y. The first 99 characters end in the inner blank, so cutting
// before trimming leaves the 97 x alone; trimming first would have left 98 x and y characters.
const std::string kLong = " " + std::string(97, 'x') + " " + std::string(51, 'y');  // 150

// The limit cases rest on the reader keeping the characters at 0 to 163838. An entry starting at
// 163836 loses just its line feed, one at 163837 loses the "1" and has an empty value, and one at
// 163839 is gone. The text with a NUL inside is built with an explicit length of 13, since a plain
// literal would end at the NUL.
std::vector<Case> cases() {
    return {
        {"plain entry", kVersion, "Version", "RomVersion", 100, nullptr, 1, "1.2.3.4"},
        {"key is case-sensitive", kVersion, "Version", "romversion", 100, nullptr, 0, {}},
        {"section is case-sensitive", kVersion, "version", "RomVersion", 100, nullptr, 0, {}},
        {"blanks inside brackets", "[ \tVersion \t]\nA=1\n", "Version", "A", 100, nullptr, 1, "1"},
        {"blanks before [ make no header",
         " [Version]\nA=1\n",
         "Version",
         "A",
         100,
         nullptr,
         0,
         {}},
        {"text after ] is the first body line", "[s]  k = 1\n", "s", "k", 100, nullptr, 1, "1"},
        {"header without ] has an empty body", "[s", "s", "k", 100, nullptr, 0, {}},
        {"key and = only", "[s]\nk=\n", "s", "k", 100, nullptr, 1, ""},
        {"line starting with = is ignored", "[s]\n=1\n", "s", "", 100, nullptr, 0, {}},
        {"blank before = makes an empty key", "[s]\nx=0\n =1\n", "s", "", 100, nullptr, 1, "1"},
        // The whitespace after "]" is skipped up to the first body line's "=".
        {"first body line's blanks belong to the header",
         "[s]\n =1\n",
         "s",
         "",
         100,
         nullptr,
         0,
         {}},
        {"later = and ; belong to the value", "[s]\nk = a=b ; c\n", "s", "k", 100, nullptr, 1,
         "a=b ; c"},
        {"comment line is skipped", "[s]\n;k=1\nk=2\n", "s", "k", 100, nullptr, 1, "2"},
        {"comment line is no entry", "[s]\n;k=1\n", "s", "k", 100, nullptr, 0, {}},
        {"line without = is ignored", "[s]\nk 1\nk=2", "s", "k", 100, nullptr, 1, "2"},
        {"CR LF line ends", "[s]\r\nk=1\r\nj = 2 \r\n", "s", "j", 100, nullptr, 1, "2"},
        {"CR LF value carries no CR", "[s]\r\nk=1\r\n", "s", "k", 100, nullptr, 1, "1"},
        {"CR line ends", "[s]\rk=1\rj=2\r", "s", "j", 100, nullptr, 1, "2"},
        {"last line without line end", "[s]\nk=last", "s", "k", 100, nullptr, 1, "last"},
        {"duplicate key: first wins", "[s]\nk=1\nk=2\n", "s", "k", 100, nullptr, 1, "1"},
        {"duplicate section: searched in order", "[s]\na=1\n[t]\nk=9\n[s]\nk=2\n", "s", "k", 100,
         nullptr, 1, "2"},
        {"key after another header", "[s]\na=1\n[t]\nk=2\n", "s", "k", 100, nullptr, 0, {}},
        {"[ inside a line is no header", "[s]\nx=[t]\nk=3\n", "s", "k", 100, nullptr, 1, "3"},
        {"150 characters cut at 99, then trimmed", "[s]\nk=" + kLong + "\n", "s", "k", 100, nullptr,
         1, std::string(97, 'x')},
        {"size 1 delivers an empty text", "[s]\nk=1\n", "s", "k", 1, nullptr, 1, ""},
        {"size 0 cannot take a value", "[s]\nk=1\n", "s", "k", 0, "d", 0, {}},
        {"trailing blanks dropped", "[s]\nk = \t v w\t \n", "s", "k", 100, nullptr, 1, "v w"},
        {"all-blank value is empty", "[s]\nk = \t \n", "s", "k", 100, nullptr, 1, ""},
        {"NUL in the file ends the text",
         std::string("[s]\nk=1\0\nj=2\n", 13),
         "s",
         "j",
         100,
         nullptr,
         0,
         {}},
        {"default when key missing", kVersion, "Version", "Nope", 100, "dflt", 0, "dflt"},
        {"default cut to size - 1", kVersion, "Version", "Nope", 4, "abcdef", 0, "abc"},
        {"default not used when found", kVersion, "Version", "RomVersion", 100, "dflt", 1,
         "1.2.3.4"},
        {"empty file", "", "Version", "RomVersion", 100, nullptr, 0, {}},
        {"empty file with default", "", "s", "k", 100, "d", 0, "d"},
        {"missing file with default", "", "s", "k", 100, "d", 0, "d", File::kMissing},
        {"null file keeps the buffer", "", "s", "k", 100, "d", 0, {}, File::kNull},
        {"key just inside the 163839-character limit",
         padded_to(kIniBufferSize - 4, "[s]\n", "k=1\n"), "s", "k", 100, nullptr, 1, "1"},
        {"value cut by the limit", padded_to(kIniBufferSize - 3, "[s]\n", "k=1\n"), "s", "k", 100,
         nullptr, 1, ""},
        {"key beyond the limit",
         padded_to(kIniBufferSize - 1, "[s]\n", "k=1\n"),
         "s",
         "k",
         100,
         nullptr,
         0,
         {}},
    };
}

// Runs each case against a freshly marked buffer, so that the bytes written can be told from those
// left alone.
TEST(ReadProfileString, SyntaxCases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string file;
        if (c.file == File::kText) {
            // A number in the name gives each text its own file, so no case reads what another one
            // wrote.
            file = dir.write("case" + std::to_string(n++) + ".conf", c.text);
            ASSERT_FALSE(file.empty());
        } else if (c.file == File::kMissing) {
            file = dir.missing();
        }
        char value[kValueBuffer];
        memset(value, kFill, sizeof value);
        const int result = read_profile_string(c.section, c.key, value, c.size, c.default_value,
                                               c.file == File::kNull ? nullptr : file.c_str());
        EXPECT_EQ(result, c.result);
        // Checks the whole buffer, not just the caller's size. The size 0 case has a default and
        // still may not write a byte.
        if (!c.value) {
            for (int i = 0; i < kValueBuffer; ++i) {
                ASSERT_EQ(value[i], kFill) << "byte " << i << " written";
            }
            continue;
        }
        // The bounded length keeps a missing terminator from running past the buffer.
        ASSERT_EQ(std::string(value, strnlen(value, sizeof value)), *c.value);
        // A default fills the rest of the caller's size with zeros (a found value
        // is trimmed in place and may leave its cut blanks behind the NUL).
        for (int i = static_cast<int>(c.value->size()); result == 0 && i < c.size; ++i) {
            ASSERT_EQ(value[i], '\0') << "byte " << i;
        }
        // Nothing beyond the caller's size is written.
        for (int i = c.size; i < kValueBuffer; ++i) {
            ASSERT_EQ(value[i], kFill) << "byte " << i << " beyond size";
        }
    }
}

TEST(ReadProfileString, NullArgumentsLeaveTheBuffer) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.write("v.conf", kVersion);
    // A null section or key leaves this text in place although a default is given: the default is
    // for names that are not found, not for missing arguments.
    char value[16] = "untouched";
    EXPECT_EQ(read_profile_string(nullptr, "RomVersion", value, 16, "d", file.c_str()), 0);
    EXPECT_EQ(read_profile_string("Version", nullptr, value, 16, "d", file.c_str()), 0);
    EXPECT_STREQ(value, "untouched");
    // The entry exists, so the 0 comes from the null buffer alone.
    EXPECT_EQ(read_profile_string("Version", "RomVersion", nullptr, 16, "d", file.c_str()), 0);
}

TEST(ParseFile, SixIndexesOfOneEntry) {
    // 0    "[a]\n"  4 "k=0\n"  8 "[ sec ] \t\n"  18 ";k=9\n"  23 " key = v=1 \r\n"  36 "z=2"
    const char* buffer = "[a]\nk=0\n[ sec ] \t\n;k=9\n key = v=1 \r\nz=2";
    // Seven is not the right answer for any of the six, so an index that was never set shows.
    int out[6] = {7, 7, 7, 7, 7, 7};
    // The search has to pass another section and a comment line, and to trim the blanks around
    // both names before comparing.
    ASSERT_EQ(
        parse_file("sec", "key", buffer, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]), 1);
    EXPECT_EQ(out[0], 9);   // after "["
    EXPECT_EQ(out[1], 18);  // after "] \t\n"
    EXPECT_EQ(out[2], 23);  // the line's first character, a blank
    // This index is inclusive: it names the last character before "=". The end of the value is
    // exclusive, so end minus start is its length, here 34 - 29 = 5.
    EXPECT_EQ(out[3], 27);  // the blank before "="
    EXPECT_EQ(out[4], 29);  // after the first "="
    EXPECT_EQ(out[5], 34);  // the CR
    EXPECT_EQ(std::string(buffer + out[4], out[5] - out[4]), " v=1 ");

    // The last line ends at the NUL.
    ASSERT_EQ(parse_file("sec", "z", buffer, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]),
              1);
    EXPECT_EQ(out[2], 36);
    // A key of one character starts and ends at the same index.
    EXPECT_EQ(out[3], 36);
    EXPECT_EQ(out[4], 38);
    // With no line end the value stops at the terminating NUL, at 39.
    EXPECT_EQ(out[5], 39);
}

TEST(ParseFile, NotFoundSetsMinusOneAndNullArgumentsTouchNothing) {
    const char* buffer = "[a]\nk=0\n";
    int out[6] = {7, 7, 7, 7, 7, 7};
    // The section exists and the key does not. All six are still set to -1, so no position of the
    // section is left over.
    EXPECT_EQ(parse_file("a", "x", buffer, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]),
              0);
    for (int v : out) {
        EXPECT_EQ(v, -1);
    }
    int kept[6] = {7, 7, 7, 7, 7, 7};
    // A null argument is turned away before the indexes are reset, unlike a failed search.
    EXPECT_EQ(parse_file(nullptr, "k", buffer, &kept[0], &kept[1], &kept[2], &kept[3], &kept[4],
                         &kept[5]),
              0);
    EXPECT_EQ(parse_file("a", nullptr, buffer, &kept[0], &kept[1], &kept[2], &kept[3], &kept[4],
                         &kept[5]),
              0);
    EXPECT_EQ(
        parse_file("a", "k", nullptr, &kept[0], &kept[1], &kept[2], &kept[3], &kept[4], &kept[5]),
        0);
    for (int v : kept) {
        EXPECT_EQ(v, 7);
    }
}

TEST(ParseFile, NamesLongerThanAnyScratchCompareWhole) {
    // Names that share a long prefix must differ only by their last character.
    const std::string name(5000, 'n');
    // The first section and the first key of the second section carry one extra "x". Comparing
    // just a fixed-size copy of the names would take those and deliver 1 or 2.
    const std::string text =
        "[" + name + "x]\nk=1\n[ " + name + " ]\n" + name + "x=2\n" + name + " = 3\n";
    int out[6];
    ASSERT_EQ(parse_file(name.c_str(), name.c_str(), text.c_str(), &out[0], &out[1], &out[2],
                         &out[3], &out[4], &out[5]),
              1);
    // The blank after "=" is still there: the indexes mark the raw value, and trimming is left to
    // the caller.
    EXPECT_EQ(std::string(text.c_str() + out[4], out[5] - out[4]), " 3");
}

TEST(LoadIniFile, BulkLoadStopsAtTheLimit) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The 16 extra bytes show a write past the size the loader may fill.
    std::vector<char> buffer(kIniBufferSize + 16, kFill);
    int length = 99;

    // A missing file sets the length to 0 and leaves the buffer unwritten, without even a NUL, so
    // callers must check the result before using the text.
    EXPECT_EQ(load_ini_file(dir.missing().c_str(), buffer.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], kFill);
    length = 99;
    EXPECT_EQ(load_ini_file(nullptr, buffer.data(), &length), 0);
    EXPECT_EQ(length, 0);

    // The explicit length keeps the NUL in the middle. The loader has to report 3 bytes read, not
    // the length of the text up to that NUL.
    const std::string small = dir.write("small.conf", std::string("a\0b", 3));
    ASSERT_EQ(load_ini_file(small.c_str(), buffer.data(), &length), 1);
    EXPECT_EQ(length, 3);
    // Four characters are compared, so the NUL added after the content is checked as well.
    EXPECT_EQ(std::string(buffer.data(), 4), std::string("a\0b\0", 4));
    EXPECT_EQ(buffer[4], kFill);

    const std::string big = dir.write("big.conf", std::string(kIniBufferSize + 1000, 'z'));
    // A file that is too long is cut and still counts as loaded; the result does not tell the
    // caller about the cut.
    ASSERT_EQ(load_ini_file(big.c_str(), buffer.data(), &length), 1);
    EXPECT_EQ(length, kIniBufferSize - 1);
    // The last character kept sits at the limit minus 2, the NUL right after it, and the first
    // byte beyond the limit is untouched.
    EXPECT_EQ(buffer[kIniBufferSize - 2], 'z');
    EXPECT_EQ(buffer[kIniBufferSize - 1], '\0');
    EXPECT_EQ(buffer[kIniBufferSize], kFill);
}

// The reader's 160 KiB working buffer does not come from the caller's stack:
// a thread with a 64 KiB stack reads a value (in a child process, so that an
// overflow shows as the child's death, not the test program's).
TEST(ReadProfileString, WorksOnASmallThreadStack) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A file that fills the whole working buffer, so that every byte of it
    // is written (a buffer on the stack would run through the guard page).
    std::string text = "[Version]\n";
    // Stops less than 200 characters from the limit. Even after a full 80-character line and the
    // 21 characters of the entry, the text stays below it, so the entry is not cut off.
    while (text.size() < static_cast<size_t>(kIniBufferSize) - 200) {
        text += ";" + std::string(78, '-') + "\n";
    }
    text += "RomVersion = 1.2.3.4\n";
    const std::string file = dir.write("v.conf", text);
    // Carries the path in and the answer out through the thread's single pointer.
    struct Call {
        const char* file;
        char value[100];
        int result;
    };
    // The child leaves through _exit, so it neither returns into the test program nor flushes
    // output buffers copied from the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        Call call{file.c_str(), {}, -1};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Far below the 160 KiB of the working buffer, so a buffer on this stack could not fit.
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        auto body = [](void* p) -> void* {
            Call* c = static_cast<Call*>(p);
            c->result =
                read_profile_string("Version", "RomVersion", c->value, 100, nullptr, c->file);
            return nullptr;
        };
        if (pthread_create(&thread, &attr, body, &call) != 0) {
            // A code of its own, so a thread that could not be created is not mistaken for a wrong
            // value, which gives 1.
            _exit(3);
        }
        // The answer is read only after the thread has ended, and call stays alive until then.
        pthread_join(thread, nullptr);
        _exit(call.result == 1 && std::strcmp(call.value, "1.2.3.4") == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal is told apart here from a normal exit, whose code is checked afterwards.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died on a 64 KiB stack, signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A text loaded once answers every key as the file would.
TEST(ProfileStringFromText, AnswersLikeTheFile) {
    const char* text = "[Version]\nRomVersion = 1.2.3.4\n[mtd]\nmtd1 = a,b\n";
    char value[100] = {};
    EXPECT_EQ(profile_string_from_text("mtd", "mtd1", value, 100, nullptr, text), 1);
    EXPECT_STREQ(value, "a,b");
    // Size 4 leaves three characters of the raw value, whose first one is the blank after "=".
    EXPECT_EQ(profile_string_from_text("Version", "RomVersion", value, 4, nullptr, text), 1);
    EXPECT_STREQ(value, "1.");  // " 1." cut before the trim
    EXPECT_EQ(profile_string_from_text("Version", "x", value, 100, "dflt", text), 0);
    EXPECT_STREQ(value, "dflt");
    // A null text acts like one without the key, so the default is delivered, whereas a null file
    // name leaves the buffer alone.
    EXPECT_EQ(profile_string_from_text("Version", "x", value, 100, "none", nullptr), 0);
    EXPECT_STREQ(value, "none");
}

// Line ends and vertical tabs are not blanks here: they stay, and they also shield whatever blanks
// lie behind them.
TEST(StrTrim, SpacesAndTabsOnly) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        {"  a b \t", "a b"}, {"\t\tx", "x"}, {"x  ", "x"},           {"", ""},
        {" \t \t", ""},      {"x", "x"},     {"\na\r\n", "\na\r\n"}, {" \va ", "\va"},
    };
    for (const auto& t : table) {
        // A writable copy, because the text is trimmed in place and a literal must not be changed.
        char text[32];
        snprintf(text, sizeof text, "%s", t.in);
        // The result is the pointer passed in, even when leading blanks were removed, so the text
        // has been moved to the front.
        EXPECT_EQ(str_trim(text), text);
        EXPECT_STREQ(text, t.out) << '"' << t.in << '"';
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrLeft, CopiesAtMostCount) {
    char dest[16];
    memset(dest, kFill, sizeof dest);
    EXPECT_EQ(str_left(dest, "hello", 3), dest);
    EXPECT_STREQ(dest, "hel");
    // Three characters and the NUL take indexes 0 to 3, and the next byte keeps its mark. The
    // destination therefore needs room for count + 1.
    EXPECT_EQ(dest[4], kFill);
    // A count beyond the source stops at the source's end.
    EXPECT_STREQ(str_left(dest, "hi", 5), "hi");
    EXPECT_STREQ(str_left(dest, "hello", 0), "");
    EXPECT_STREQ(str_left(dest, "hello", 5), "hello");
}

TEST(CharacterPredicates, ExactlyTheirCharacters) {
    // Runs through all 256 values, negative ones included, so a byte above 127 cannot pass for one
    // of these characters. Line feed is 10 and carriage return 13.
    for (int v = -128; v < 128; ++v) {
        const char c = static_cast<char>(v);
        EXPECT_EQ(newline(c), v == 10 || v == 13 ? 1 : 0) << v;
        EXPECT_EQ(end_of_string(c), v == 0 ? 1 : 0) << v;
        EXPECT_EQ(left_barce(c), v == '[' ? 1 : 0) << v;
        EXPECT_EQ(isright_brace(c), v == ']' ? 1 : 0) << v;
    }
}

}  // namespace
