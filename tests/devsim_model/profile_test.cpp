// The device profile: the built-in device, the installable example that
// writes it out, overrides from a file and the one-line errors of bad values.
#include "tools/devsim/model/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"
#include "tools/devsim/support/ini.h"

namespace {

using devsim::Profile;

// Each test gets its own folder, made with the fixture, so tests can reuse names such as p.ini and
// bad.ini. Files that a profile names by a relative path have to be written through write() too,
// since the loader looks for them beside the profile.
class DevsimProfileFile : public ::testing::Test {
  protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // text is on disk before the path is returned. A second call with the same name replaces the
    // earlier content.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // A profile of this text is refused with one line that names the file
    // and holds expect, and leaves the profile it was read into untouched.
    void expect_refused(const std::string& text, const std::string& expect) {
        // The tests call this in a loop over their cases; the trace adds the profile's text to a
        // failure message, which otherwise would not tell which case broke.
        SCOPED_TRACE(text);
        const std::string path = write("bad.ini", text);
        Profile p;
        // Set before the load, so that a loader which resets or fills p before it meets the bad
        // value is caught by the last check.
        p.killapps_status = 42;
        std::string error;
        EXPECT_FALSE(devsim::load_profile(path.c_str(), p, error));
        EXPECT_NE(error.find(expect), std::string::npos) << expect << "\n" << error;
        // rfind with position 0 can match only at the very start, so this checks a prefix, where
        // the find above accepts the expected text anywhere in the line.
        EXPECT_EQ(error.rfind("profile " + path + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(p.killapps_status, 42);
    }
    // Has to stay above dir_: members are initialised in the order of their declaration, and dir_
    // reads temp_.path.
    testsupport::TempDir temp_{"devsim-profile"};
    std::string dir_ = temp_.path.string();
};

// Returns the content of the first file with this device path, or null if the profile has none.
// The pointer leads into p.files, so it is good only until p is loaded again or changed.
const std::string* file_text(const Profile& p, const std::string& path) {
    // Bound by reference on purpose: with a copy, the returned address would point to a loop
    // variable that is gone.
    for (const auto& [name, text] : p.files) {
        if (name == path)
            return &text;
    }
    return nullptr;
}

TEST(DevsimProfile, BuiltInTextAndExampleFileDescribeTheDefaultDevice) {
    Profile p;
    // Spoiled first, so that the comparison below shows a null path puts the built-in device in
    // place of what p held, and does not just leave p alone.
    p.sw_version = "changed";
    std::string error;
    ASSERT_TRUE(devsim::load_profile(nullptr, p, error)) << error;
    EXPECT_TRUE(p == Profile{});
    Profile q;
    q.flash_size = 1;
    // The example file has to be kept in step with the defaults of Profile: a default changed in
    // only one of the two fails the comparison that follows.
    ASSERT_TRUE(devsim::load_profile(DEVSIM_DEFAULT_PROFILE_PATH, q, error)) << error;
    EXPECT_TRUE(q == Profile{});
    // The plausible device the program expects.
    EXPECT_EQ(p.hwver, "52.0.1.3.18.0.0.1\n");
    EXPECT_EQ(p.partitions[3].end - p.partitions[3].start, 65536u);
    EXPECT_EQ(p.partitions[4].end - p.partitions[4].start, 524288u);
    // Together with the loop below this shows that the ten partitions follow one another without
    // gap or overlap and that the last one ends exactly where the flash does.
    EXPECT_EQ(p.partitions[9].end, p.flash_size);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(p.partitions[i].start, p.partitions[i - 1].end);
    // An ASSERT, because the next check dereferences the result.
    ASSERT_NE(file_text(p, "/config/Phone/Key/ProgramableKey.conf"), nullptr);
    EXPECT_NE(file_text(p, "/config/Phone/Key/ProgramableKey.conf")->find("[ LINEKEY8 ]\n"),
              std::string::npos);
    EXPECT_EQ(*file_text(p, "/app/version.conf"),
              "[Version]\nRomVersion = 52.0.5.210\nMtd6Version = 52.0.5.210\n");
}

TEST_F(DevsimProfileFile, AFileChangesOnlyWhatItNames) {
    // Lies in the same folder as p.ini, whose file1_source = key.conf is resolved against that
    // folder and not against the working directory.
    write("key.conf", "[ LINEKEY8 ]\nType = 15\n");
    const std::string path =
        write("p.ini",
              "[flash]\nmtd4 = 0x905b0000,0x905d0000\nmtd1_image = k.bin\n"
              "mtd2_erase_block = 0x20000\n"
              "[env]\nSW_protect = 1\nSW_OEM =\nmtd3 = 0x905a0000,0x905c0000\n"
              "extra1 = foo bar baz\n"
              "[versions]\nhwver = 52.0.2.3.18.0.0.1\nRomVersion = 59.1.3.0\nMtd0Version =\n"
              "[files]\nfile1 = /config/Phone/Key/ProgramableKey.conf\nfile1_source = key.conf\n"
              "file2 = /config/autop_retry_save.cfg\nfile2_text = a\\tb\\nc\n"
              "[keys]\nkey1 = 1.5,1,35,1\nkey2 = 2,1,35,0\n"
              "[semaphores]\nsem1 = 0xB012,0,5\n"
              "[faults]\nerase_fail = 2,3\nwatchdog_refuse = -1\nrelocation_supported = 0\n"
              "power_cut_after_bytes = 0x10000\npower_cut_after_ops = 12\n"
              "[boot]\nneeds = 5, 1,0\n");
    Profile p;
    std::string error;
    ASSERT_TRUE(devsim::load_profile(path.c_str(), p, error)) << error;
    // Starts as the built-in device and then takes just the values the file names, so the
    // comparison also fails if the loader changes anything else.
    Profile want;
    // The file gives mapped addresses, the profile keeps offsets into the flash: 0x905b0000 -
    // 0x90000000 = 0x5B0000. The built-in mtd4 is 512 KiB long and this one 128 KiB, so a gap
    // before mtd5 is accepted.
    want.partitions[4] = {0x5B0000, 0x5D0000};
    want.partition_images[1] = dir_ + "/k.bin";
    want.partition_erase_blocks[2] = 0x20000;
    // SW_OEM, given with an empty value, is absent here. extra1 is split at its first blank into
    // the name foo and the value "bar baz". The mtd3 of [env] is only a variable's text:
    // partitions[3] keeps its built-in range.
    want.env = {{"MID_VERSION", "0"},
                {"SW_protect", "1"},
                {"Mtd2Version", "52.0.5.210"},
                {"mtd3", "0x905a0000,0x905c0000"},
                {"foo", "bar baz"}};
    // The loader adds the newline that the value in the file cannot carry.
    want.hwver = "52.0.2.3.18.0.0.1\n";
    // A version key replaces its own line and leaves the others: RomVersion changes, Mtd6Version
    // stays. Mtd0Version, given empty, loses its line, so that just the header of files[2] is
    // left.
    want.files[0].second = "[Version]\nRomVersion = 59.1.3.0\nMtd6Version = 52.0.5.210\n";
    want.files[2].second = "[Version]\n";
    want.files[3].second = "[ LINEKEY8 ]\nType = 15\n";
    // The C++ literal above writes a backslash and a letter into p.ini; the loader turns \t and \n
    // in a _text value into a tab and a newline.
    want.files.emplace_back("/config/autop_retry_save.cfg", "a\tb\nc");
    want.keys = {{1.5, 1, 35, 1}, {2.0, 1, 35, 0}};
    want.held_semaphores = {{0xB012, 0, 5.0}};
    want.erase_fail_partition = 2;
    want.erase_fail_block = 3;
    want.watchdog_refuse = -1;
    want.relocation_supported = false;
    want.power_cut_after_bytes = 0x10000;
    want.power_cut_after_ops = 12;
    // The file says "5, 1,0": the order given does not matter and a blank after a comma is
    // allowed.
    want.boot_needs = {0, 1, 5};
    EXPECT_TRUE(p == want);
    // Already covered by the comparison above, which can only report false; these two print the
    // differing entries of the parts that are hardest to compare by eye.
    EXPECT_EQ(p.env, want.env);
    EXPECT_EQ(p.files, want.files);
}

TEST_F(DevsimProfileFile, FilesCanDropTheDefaultsAndTheVersionFiles) {
    // file3 stands alone here and is accepted: files may leave numbers out, unlike keys and
    // semaphores, where a number without the one before it is refused.
    const std::string path = write("p.ini",
                                   "[versions]\nversion_files = 0\n"
                                   "[files]\ndefaults = 0\nfile3 = /config/x\nfile3_text = y\n");
    Profile p;
    std::string error;
    ASSERT_TRUE(devsim::load_profile(path.c_str(), p, error)) << error;
    ASSERT_EQ(p.files.size(), 1u);
    EXPECT_EQ(p.files[0], (std::pair<std::string, std::string>{"/config/x", "y"}));
    // A file of the profile never takes the built-in content of the same number.
    const std::string other = write("q.ini", "[files]\nfile1 = /config/empty\n");
    // p still holds the single file of the first load. With neither a source nor a text, file1 is
    // an empty file, and it takes the place of the built-in ProgramableKey.conf.
    ASSERT_TRUE(devsim::load_profile(other.c_str(), p, error)) << error;
    ASSERT_NE(file_text(p, "/config/empty"), nullptr);
    EXPECT_EQ(*file_text(p, "/config/empty"), "");
    EXPECT_EQ(file_text(p, "/config/Phone/Key/ProgramableKey.conf"), nullptr);
}

TEST_F(DevsimProfileFile, BadValuesGiveOneLineNamingSectionKeyAndValue) {
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"[flash]\nsize = big\n", "[flash] size = 'big'"},
        {"[flash]\nerase_block = 0x3000\n", "[flash] erase_block = '12288'"},
        {"[flash]\nmtd2 = 0x901a8000,0x905a0000\n", "[flash] mtd2 = '0x901a8000,0x905a0000'"},
        {"[flash]\nmtd9 = 0x907f0000,0x90810000\n", "[flash] mtd9 = '0x907f0000,0x90810000'"},
        {"[flash]\nmtd1 = 0x90020000\n", "[flash] mtd1 = '0x90020000'"},
        {"[flash]\nmtd2_erase_block = 0x18000\n", "[flash] mtd2_erase_block = '0x18000'"},
        {"[flash]\nmtd2_erase_block = 0x8000\n", "[flash] mtd2_erase_block = '0x8000'"},
        // mtd3 (0x905a0000..0x905b0000) is not on 128 KiB boundaries.
        {"[flash]\nmtd3_erase_block = 0x20000\n", "[flash] mtd3_erase_block = '0x20000'"},
        {"[env]\nextra2 = lonely\n", "[env] extra2 = 'lonely'"},
        {"[files]\nfile1 = relative/path\n", "[files] file1 = 'relative/path'"},
        {"[files]\nfile1 = /x\nfile1_source = no-such-file\n",
         "[files] file1_source = 'no-such-file'"},
        {"[keys]\nkey1 = 2,1,35\n", "[keys] key1 = '2,1,35'"},
        {"[keys]\nkey1 = 2,1,35,1\nkey2 = 1,1,35,0\n", "[keys] key2 = '1,1,35,0'"},
        {"[semaphores]\nsem1 = 0xB012,x,5\n", "[semaphores] sem1 = '0xB012,x,5'"},
        {"[faults]\nerase_fail = 10,1\n", "[faults] erase_fail = '10,1'"},
        {"[faults]\nwrite_corrupt = 2\n", "[faults] write_corrupt = '2'"},
        {"[faults]\nwrite_corrupt = 2,-1\n", "[faults] write_corrupt = '2,-1'"},
        {"[faults]\nwatchdog_refuse = many\n", "[faults] watchdog_refuse = 'many'"},
        {"[faults]\nmisc_missing = yes\n", "[faults] misc_missing = 'yes'"},
        {"[faults]\nkillapps_status = 256\n", "[faults] killapps_status = '256'"},
        {"[faults]\npower_cut_at = 0.5\n", "[faults] power_cut_at = '0.5'"},  // from 1
        {"[faults]\npower_cut_at = 3.\n", "[faults] power_cut_at = '3.'"},
        {"[faults]\npower_cut_at = 3.-5\n", "[faults] power_cut_at = '3.-5'"},
        {"[faults]\npower_cut_at = 1.5.2\n", "[faults] power_cut_at = '1.5.2'"},
        {"[faults]\npower_cut_at = +3.5\n", "[faults] power_cut_at = '+3.5'"},
        {"[faults]\ntorn_seed = -1\n", "[faults] torn_seed = '-1'"},
        {"[flash]\nprogram_unit = 24\n", "[flash] program_unit = '24'"},
        {"[flash]\nprogram_unit = 0x20000\n", "[flash] program_unit = '0x20000'"},
    };
    for (const auto& c : cases) {
        expect_refused(c.text, c.expect);
    }
    std::string error;
    Profile p;
    EXPECT_FALSE(devsim::load_profile((dir_ + "/missing.ini").c_str(), p, error));
    EXPECT_NE(error.find("missing.ini"), std::string::npos) << error;
}

// What is not a profile, or names what the simulator does not know, is
// refused: a misspelt key would leave the built-in value in place, and a
// fault test would pass without its fault.
TEST_F(DevsimProfileFile, BadProfilesAreRefusedNotTakenAsTheBuiltInDevice) {
    std::filesystem::create_directory(dir_ + "/folder");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // opening it to read would wait
    struct Case {
        std::string text;
        const char* expect;
    } cases[] = {
        {std::string("\x7f\x45LF\x02\x01\x00\x00\x10", 9), "line 1: a NUL byte"},
        {"\x93\xa7random bytes\xff\xfe\n", "line 1: bytes that are not UTF-8 text"},
        {"{\"flash\": {\"size\": 8388608}}\n", "line 1: '{"},
        {"size = 0x800000\n", "line 1: size = '0x800000': a key before any [section]"},
        {"[flash\nsize = 1\n", "line 1: '[flash': a section header must end with ]"},
        {"[fault]\npower_cut_after_bytes = 10\n", "line 1: [fault]: unknown section"},
        {"; the cut\n[faults]\npower_cut_afterbytes = 10\n",
         "line 3: [faults] power_cut_afterbytes = '10': unknown key"},
        {"[flash]\nmtd10 = 0x90000000,0x90010000\n",
         "[flash] mtd10 = '0x90000000,0x90010000': "
         "unknown key"},
        {"[flash]\nmtd999 = 1\n", "[flash] mtd999 = '1': unknown key"},
        {"[flash]\nmtd01 = 1\n", "[flash] mtd01 = '1': unknown key"},
        {"[env]\nextra17 = a b\n", "[env] extra17 = 'a b': unknown key"},
        {"[faults]\nled_refuse = 1\nled_refuse = 2\n",
         "line 3: [faults] led_refuse = '2': given twice (also on line 2)"},
        {"[semaphores]\nsem1 = 0xB012,0,5\nsem3 = 0xC002,0,5\n",
         "[semaphores] sem3 = '0xC002,0,5': no sem2 before it"},
        {"[keys]\nkey2 = 1,1,35,1\n", "[keys] key2 = '1,1,35,1': no key1 before it"},
        {"[files]\nfile2_text = x\n", "[files] file2_text = 'x': no file2"},
        {"[files]\nfile1 = /x\nfile1_source = folder\n", "[files] file1_source = 'folder'"},
        {"[files]\nfile1 = /x\nfile1_source = fifo\n", "[files] file1_source = 'fifo'"},
        {"[flash]\nmtd3_image = folder\n", "[flash] mtd3_image = 'folder'"},
    };
    for (const auto& c : cases) {
        expect_refused(c.text, c.expect);
    }
    std::string error;
    Profile p;
    EXPECT_FALSE(devsim::load_profile((dir_ + "/folder").c_str(), p, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Every time a profile gives is bounded: a key event at 1e10 s or a semaphore
// held for weeks would overflow the waits that serve them and spin.
TEST_F(DevsimProfileFile, BadNumbersAreRefused) {
    // 86400.5 is half a second over a day, the longest time taken. 2200000 s is about 25 days, and
    // in milliseconds more than a signed 32-bit number holds. nan is neither below nor above a
    // limit, so a check that only looks for values out of range would let it pass. 0x100000000 is
    // the first value that needs 33 bits, and the number of twenty nines exceeds 64 bits.
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"[keys]\nkey1 = 1e10,1,35,1\n", "[keys] key1 = '1e10,1,35,1'"},
        {"[keys]\nkey1 = 86400.5,1,35,1\n", "[keys] key1 = '86400.5,1,35,1'"},
        {"[keys]\nkey1 = inf,1,35,1\n", "[keys] key1 = 'inf,1,35,1'"},
        {"[keys]\nkey1 = nan,1,35,1\n", "[keys] key1 = 'nan,1,35,1'"},
        {"[semaphores]\nsem1 = 0xB012,0,2200000\n", "[semaphores] sem1 = '0xB012,0,2200000'"},
        {"[semaphores]\nsem1 = 0xB012,0,1e400\n", "[semaphores] sem1 = '0xB012,0,1e400'"},
        {"[flash]\nsize = 0x100000000\n", "[flash] size = '0x100000000'"},
        {"[faults]\npower_cut_after_bytes = 99999999999999999999\n",
         "[faults] power_cut_after_bytes = '99999999999999999999'"},
        {"[faults]\npower_cut_after_ops = -2\n", "[faults] power_cut_after_ops = '-2'"},
        {"[boot]\nneeds = 0,10\n", "[boot] needs = '0,10'"},
        {"[boot]\nneeds = 1,1\n", "[boot] needs = '1,1'"},
        {"[boot]\nneeds = 1,,2\n", "[boot] needs = '1,,2'"},
        {"[boot]\nneeds = kernel\n", "[boot] needs = 'kernel'"},
    };
    for (const auto& c : cases) {
        expect_refused(c.text, c.expect);
    }
    // The largest times are taken.
    const std::string path =
        write("ok.ini", "[keys]\nkey1 = 86400,1,35,1\n[semaphores]\nsem1 = 0xB012,0,86400\n");
    Profile p;
    std::string error;
    ASSERT_TRUE(devsim::load_profile(path.c_str(), p, error)) << error;
    // Whole numbers of this size are exact in floating point, so plain equality is enough.
    EXPECT_EQ(p.keys.at(0).at, 86400);
    EXPECT_EQ(p.held_semaphores.at(0).seconds, 86400);
}

// Settings from the command line stand above the file and the built-in
// device, and are judged as the same keys in a file: a bad one is refused with
// one line that names the setting.
TEST_F(DevsimProfileFile, SettingsStandAboveTheFileAndAreJudgedAsItsKeys) {
    // Returns one entry for each text, even if parsing failed, and the loop below relies on that
    // when it takes element 0. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value. Parsing judges only the form: "flash.size=big" passes here and is refused
    // by load_profile.
    const auto settings = [](std::initializer_list<const char*> texts) {
        devsim::ProfileSettings out;
        for (const char* t : texts) {
            devsim::ProfileSetting s;
            std::string error;
            EXPECT_TRUE(devsim::parse_profile_setting(t, s, error)) << t << ": " << error;
            out.push_back(s);
        }
        return out;
    };
    // Also read by the cases further down that name p.ini, where its sem1 is what makes a sem3
    // without a sem2 an error.
    const std::string path = write("p.ini",
                                   "[faults]\nkillapps_status = 3\nled_refuse = 2\n"
                                   "[semaphores]\nsem1 = 0xB012,0,5\n");
    Profile p;
    std::string error;
    // The first setting has blanks around its equals sign and the others have none; both forms are
    // taken.
    ASSERT_TRUE(devsim::load_profile(
        path.c_str(),
        settings({"faults.killapps_status = 7", "versions.hwver=60.0.1.3.18.0.0.1",
                  "semaphores.sem2=0xC002,0,1"}),
        p, error))
        << error;
    EXPECT_EQ(p.killapps_status, 7);
    EXPECT_EQ(p.led_refuse, 2);  // the file's, where no setting stands
    EXPECT_EQ(p.hwver, "60.0.1.3.18.0.0.1\n");
    ASSERT_EQ(p.held_semaphores.size(), 2u);  // numbered on the file and the settings together
    EXPECT_EQ(p.held_semaphores[1].key, 0xC002);

    // A setting may replace a key of the file, but two settings for one key are an error and the
    // later one does not win. Each message starts from or contains the setting's own words, since
    // there may be no file to point to.
    struct Case {
        const char* file;  // null: the built-in device
        std::vector<const char*> settings;
        const char* error;
    } cases[] = {
        {nullptr,
         {"faults.killapps_status=256"},
         "--set faults.killapps_status=256: expected a number from 0 to 255"},
        {"p.ini", {"flash.size=big"}, "--set flash.size=big: expected a number"},
        {nullptr,
         {"fault.killapps_status=1"},
         "--set fault.killapps_status=1: [fault]: unknown section"},
        {nullptr, {"faults.power_cut_afterbytes=1"}, "[faults] power_cut_afterbytes: unknown key"},
        {nullptr,
         {"faults.led_refuse=1", "faults.led_refuse=2"},
         "--set faults.led_refuse=2: faults.led_refuse set twice"},
        {"p.ini",
         {"semaphores.sem3=0xC002,0,1"},
         "--set semaphores.sem3=0xC002,0,1: [semaphores] sem3 = '0xC002,0,1': no sem2 before it"},
        {nullptr,
         {"files.file2_text=x"},
         "--set files.file2_text=x: [files] file2_text = 'x': no file2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        devsim::ProfileSettings s;
        // The helper takes an initializer list, which cannot be made from a vector, so each text
        // is parsed as a list of one.
        for (const char* t : c.settings)
            s.push_back(settings({t})[0]);
        Profile q;
        q.killapps_status = 42;
        // Kept in a named string so that the pointer passed below stays valid during the call. For
        // the built-in device null itself is passed, not the empty string.
        const std::string file = c.file != nullptr ? dir_ + "/" + c.file : "";
        EXPECT_FALSE(devsim::load_profile(c.file != nullptr ? file.c_str() : nullptr, s, q, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(q.killapps_status, 42);
    }

    // Malformed settings, and a relative host path made absolute.
    devsim::ProfileSetting s;
    // In turn: no dot and no equals sign, no equals sign, no dot, an empty section, an empty key,
    // and a line break in the value. Written into a profile's text, that last one would start a
    // line of its own, here a section header.
    for (const char* bad : {"faults", "faults.killapps_status", "killapps_status=1", ".x=1",
                            "faults.=1", "faults.x=1\n[flash]"}) {
        EXPECT_FALSE(devsim::parse_profile_setting(bad, s, error)) << bad;
        EXPECT_EQ(error.rfind("--set ", 0), 0u) << error;
    }
    // A relative path in a setting is taken from the working directory, whereas the same key in a
    // file is taken from the profile's folder.
    ASSERT_TRUE(devsim::parse_profile_setting("files.file1_source=data/x.bin", s, error));
    EXPECT_EQ(s.value, std::filesystem::current_path().string() + "/data/x.bin");
    // Only the first equals sign separates key from value; the second stays in the value.
    ASSERT_TRUE(devsim::parse_profile_setting("env.extra1=a=b c", s, error));
    EXPECT_EQ(s.section + "|" + s.key + "|" + s.value, "env|extra1|a=b c");
}

// What a kept device remembers: the file's text with the settings written in,
// read back as the same device.
TEST_F(DevsimProfileFile, SettingsWrittenIntoAProfileTextReadBackTheSame) {
    const std::string text =
        "; mine\n[faults]\nkillapps_status = 3\n\n[versions]\nhwver = 52.0.1.3.18.0.0.1\n";
    const devsim::ProfileSettings settings = {{"faults", "killapps_status", "7"},
                                              {"faults", "led_refuse", "1"},
                                              {"timing", "erase_ms_per_block", "5"}};
    // Covers the three places a setting can go: killapps_status is changed on its own line,
    // led_refuse is new and goes right below the existing [faults] header, and [timing] is missing
    // and is added at the end. The comment and the blank line stay.
    const std::string merged = devsim::profile_text_with(text, settings);
    EXPECT_EQ(merged,
              "; mine\n[faults]\nled_refuse = 1\nkillapps_status = 7\n\n[versions]\n"
              "hwver = 52.0.1.3.18.0.0.1\n[timing]\nerase_ms_per_block = 5\n");
    EXPECT_EQ(devsim::profile_text_with(text, {}), text);
    Profile from_text, from_settings;
    std::string error;
    // The string that write() returns lives until the end of the whole expression, so its c_str()
    // is valid throughout the load.
    ASSERT_TRUE(devsim::load_profile(write("merged.ini", merged).c_str(), from_text, error))
        << error;
    ASSERT_TRUE(
        devsim::load_profile(write("plain.ini", text).c_str(), settings, from_settings, error))
        << error;
    EXPECT_EQ(from_text, from_settings);
    // Guards against a match for the wrong reason: the two profiles would also be equal if both
    // loads ignored the [timing] setting.
    EXPECT_EQ(from_text.erase_ms_per_block, 5);
}

// The one INI reader of profiles and fleets: each section's text from its
// header to the next (what the built-in profile is looked up in), a section
// given again joining the first's keys, and a ';' after a blank ending the
// line only where inline comments are taken (a profile's value keeps it, as
// the program's own reader does).
TEST(DevsimIni, SectionsTheirTextAndCommentsAsEachFileTakesThem) {
    const std::string text = "; head\n[a]\nx = 1 ; note\n\n[ b ]\r\ny=2\n[a]\nz = ;3\n";
    devsim::ini::Document doc;
    std::string error;
    ASSERT_TRUE(devsim::ini::parse(text, {}, "t.ini", doc, error)) << error;
    ASSERT_EQ(doc.sections.size(), 3u);
    EXPECT_EQ(doc.lines, 8);
    EXPECT_EQ(doc.sections[1].name, "b");
    EXPECT_EQ(text.substr(doc.sections[0].begin, doc.sections[0].end - doc.sections[0].begin),
              "[a]\nx = 1 ; note\n\n");
    EXPECT_EQ(doc.sections[2].end, text.size());
    EXPECT_EQ(doc.sections[0].entries[0].value, "1 ; note");
    EXPECT_EQ(doc.sections[2].entries[0].value, ";3");

    devsim::ini::Grammar fleet;
    fleet.kind = "fleet";
    fleet.inline_comments = true;
    ASSERT_TRUE(devsim::ini::parse(text, fleet, "t.ini", doc, error)) << error;
    EXPECT_EQ(doc.sections[0].entries[0].value, "1");
    EXPECT_EQ(doc.sections[2].entries[0].value, "");

    EXPECT_FALSE(devsim::ini::parse("[a]\nx = 1\n[b]\n[a]\nx = 2\n", fleet, "t.ini", doc, error));
    EXPECT_EQ(error, "fleet t.ini: line 5: [a] x = '2': given twice (also on line 2)");
    EXPECT_EQ(devsim::ini::header_name(" [ flash ] "), "flash");
    EXPECT_FALSE(devsim::ini::header_name("[flash"));
}

}  // namespace
