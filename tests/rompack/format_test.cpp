// The pack format: record layout against hand-placed bytes, the word loads
// and checksums at any alignment, the version text, the descrambler's edge
// cases, the header read and store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rompack/aes.h"
#include "rompack/rom_format.h"
#include "support/capture.h"
#include "tests/rompack/test_pack.h"

namespace {

// Each record is copied straight over its struct with no parsing, so the structs must keep these
// exact offsets without extra padding, and the words read correctly only on a little-endian host.
TEST(Format, RecordsReadThePackBytesInPlace) {
    unsigned char bytes[kRomHeaderRecordSize] = {};
    const unsigned char magic[] = {0x4D, 0x4F, 0x52, 0x52};  // "MORR"
    std::memcpy(bytes, magic, 4);
    std::memcpy(bytes + 0x68, magic, 4);
    bytes[0x14] = 16;
    // Low byte first: 78 56 34 12 at 0x24 must read as 0x12345678. Four different bytes make a
    // swapped order visible.
    bytes[0x24] = 0x78;
    bytes[0x25] = 0x56;
    bytes[0x26] = 0x34;
    bytes[0x27] = 0x12;
    // The last of the 16 match_id bytes, at 0x3B, pins the array's end as well as its start.
    bytes[0x2C + 15] = 9;
    bytes[0x7C] = 0xA5;
    Rom_Header h;
    std::memcpy(&h, bytes, sizeof h);
    EXPECT_EQ(h.magic_num, kRomMagic);
    EXPECT_EQ(h.tail_magic_num, kRomMagic);
    EXPECT_EQ(h.partition_num, 16u);
    EXPECT_EQ(h.rom_size, 0x12345678u);
    EXPECT_EQ(h.match_id[15], 9);
    EXPECT_EQ(h.scramble_key, 0xA5);

    unsigned char part[kPartitionHeaderRecordSize] = {0x54, 0x41, 0x50, 0x52};  // "TAPR"
    part[0x28] = 0x8C;
    Partition_Header p;
    std::memcpy(&p, part, sizeof p);
    EXPECT_EQ(p.magic_num, kPartitionMagic);
    EXPECT_EQ(p.partition_offset, 0x8Cu);
}

TEST(Format, WordChecksumAtAnyAlignmentIgnoresTrailingBytes) {
    // 16 words from the largest shift, 3, end at byte 67, which is exactly the buffer's size.
    std::vector<unsigned char> buf(64 + 3);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<unsigned char>(i * 37 + 1);
    }
    for (size_t shift = 0; shift < 4; ++shift) {
        const unsigned char* at = buf.data() + shift;
        // The length counts words, not bytes, so whatever follows the last counted word must not
        // change the result. Zero words give 0.
        for (uint32_t words = 0; words <= 16; ++words) {
            uint32_t expect = 0;
            for (uint32_t w = 0; w < words; ++w) {
                expect ^= uint32_t{at[4 * w]} | uint32_t{at[4 * w + 1]} << 8 |
                          uint32_t{at[4 * w + 2]} << 16 | uint32_t{at[4 * w + 3]} << 24;
            }
            EXPECT_EQ(word_checksum(at, words), expect) << shift << " " << words;
        }
    }
    EXPECT_EQ(load_le32(buf.data() + 1), uint32_t{buf[1]} | uint32_t{buf[2]} << 8 |
                                             uint32_t{buf[3]} << 16 | uint32_t{buf[4]} << 24);
}

TEST(Format, VersionText) {
    char text[kVersionTextSize];
    EXPECT_STREQ(rom_version_text(testpack::version(2, 5, 12, 128), text, sizeof text),
                 "2.5.12.128");
    // The longest possible text: 15 characters and the terminator must fit in kVersionTextSize.
    EXPECT_STREQ(rom_version_text(0xFFFFFFFFu, text, sizeof text), "255.255.255.255");
    EXPECT_STREQ(rom_version_text(0, text, sizeof text), "0.0.0.0");
}

// ---- Descrambler ----

std::vector<unsigned char> block92() {
    std::vector<unsigned char> v(92);
    for (size_t i = 0; i < v.size(); ++i) {
        // The factor 7 is odd, so all 92 bytes differ and a rotation that is off by even one place
        // shows up.
        v[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return v;
}

TEST(Descrambler, TableIsTheFormatsOwn) {
    // 167 is odd, so the formula maps the 256 byte values one to one. That is what lets
    // encrypt_table undo decrypt for every value.
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(decrypt[x], (167 * x + 92) % 256) << x;
        EXPECT_EQ(encrypt_table.v[decrypt[x]], x);
    }
    EXPECT_EQ(decrypt[0], 0x5C);
    EXPECT_EQ(decrypt[255], 0xB5);
}

TEST(Descrambler, KeyGivesRotationLeftByKeyModLength) {
    const auto in = block92();
    struct Case {
        unsigned char key;
        int rotation;
    };
    // The rotation is the key modulo 92: 93 leaves 1, and 255 - 2 * 92 leaves 71. Keys 0 and 92
    // rotate nothing, so only the byte table acts.
    for (const Case c :
         {Case{0, 0}, Case{92, 0}, Case{93, 1}, Case{255, 71}, Case{1, 1}, Case{91, 91}}) {
        auto work = in;
        unsigned char key = c.key;
        std::vector<unsigned char> out(92);
        EXPECT_EQ(aes_decrypt(&key, out.data(), 92, work.data()), 0);
        // With key 93, out[0] comes from in[1] = 10, and decrypt[10] = 1762 % 256 = 226. The index
        // wraps at the end: out[91] comes from in[0].
        for (int i = 0; i < 92; ++i) {
            // The byte that stood at index n ends at index 0.
            ASSERT_EQ(out[i], decrypt[in[(i + c.rotation) % 92]]) << int{c.key} << " at " << i;
        }
        EXPECT_EQ(work, in) << "input untouched";
        // In place gives the same bytes.
        aes_decrypt(&key, work.data(), 92, work.data());
        EXPECT_EQ(work, out) << int{c.key};
    }
}

TEST(Descrambler, ScrambleThenDescrambleEveryKey) {
    const auto plain = block92();
    for (int key = 0; key < 256; ++key) {
        unsigned char k = static_cast<unsigned char>(key);
        auto work = plain;
        aes_encrypt(&k, work.data(), 92, work.data());
        aes_decrypt(&k, work.data(), 92, work.data());
        ASSERT_EQ(work, plain) << key;
    }
    // Odd lengths too: the rotation must not assume 92.
    std::vector<unsigned char> odd(7, 0);
    for (size_t i = 0; i < odd.size(); ++i) {
        odd[i] = static_cast<unsigned char>(i);
    }
    // Key 3 on 7 bytes rotates by 3, so the round trip really moves bytes and does not just
    // substitute them.
    unsigned char k = 3;
    auto work = odd;
    aes_encrypt(&k, work.data(), 7, work.data());
    aes_decrypt(&k, work.data(), 7, work.data());
    EXPECT_EQ(work, odd);
}

// ---- Header read and store ----

TEST(HeaderStore, RoundTripKeepsEveryFieldAndSealsTheChecksum) {
    for (unsigned key : {0u, 1u, 92u, 93u, 200u, 255u}) {
        testpack::Pack pack = testpack::default_pack();
        pack.h.scramble_key = static_cast<unsigned char>(key);
        const auto bytes = pack.build();
        // The 33 words are the checksum word at offset 8 and the 128 header bytes after the first
        // 12. XORing a checksum with the words it covers gives 0. The sum is taken over the
        // stored, scrambled bytes.
        EXPECT_EQ(word_checksum(bytes.data() + 8, 33), 0u);
        Rom_Header read;
        // The reader is given no key, so it has to take the scramble key from the pack itself.
        ASSERT_EQ(rom_header_read(bytes.data(), &read), 0);
        EXPECT_EQ(read.device_id, 52u);
        EXPECT_EQ(read.oem_id, 7u);
        EXPECT_EQ(read.rom_version, testpack::version(2, 0, 6, 0));
        // default_pack fills the rest of match_id with 0xEE, so a misplaced byte would not read as
        // 2.
        EXPECT_EQ(read.match_id[5], 2);
        EXPECT_EQ(read.partition_num, 2u);
        EXPECT_EQ(read.rom_size, bytes.size() - 140);
        EXPECT_EQ(read.tail_magic_num, kRomMagic);
        // The clear words stand in the stored bytes too.
        EXPECT_EQ(load_le32(bytes.data() + 0x14), 2u);
        // rom_size lies beyond the scrambled device_id yet stays readable; reseal() in test_pack.h
        // depends on this, as it loads the word at 0x24 without descrambling.
        EXPECT_EQ(load_le32(bytes.data() + 0x24), bytes.size() - 140);
        // The stored block is scrambled: device_id does not stand in clear.
        EXPECT_NE(load_le32(bytes.data() + 0x18), 52u) << key;
    }
}

TEST(HeaderStore, BelowCurrentSizeNothingIsScrambled) {
    testpack::Pack pack = testpack::default_pack();
    // The header then takes 12 + 120 = 132 bytes. Reading still succeeds, but with a log line and
    // the fields taken as they stand.
    pack.h.rom_header_size = 120;
    const auto bytes = pack.build();
    EXPECT_EQ(load_le32(bytes.data() + 0x18), 52u);
    Rom_Header read;
    const std::string log =
        testsupport::capture_stdout([&] { EXPECT_EQ(rom_header_read(bytes.data(), &read), 0); });
    EXPECT_NE(log.find("ignore aes decrypt, invalid rom header size 120.\n"), std::string::npos);
    // The record is filled from the first 140 bytes: from 132 on it holds the
    // start of the partition table.
    EXPECT_EQ(load_le32(reinterpret_cast<unsigned char*>(&read) + 132), kPartitionMagic);
}

TEST(HeaderStore, RefusesWhatItCannotProduce) {
    Rom_Header h{};
    unsigned char out[200];
    // 12 + 133 = 145 bytes would fit in out, so it is the size value itself that is refused, not
    // the room.
    h.rom_header_size = 133;
    EXPECT_EQ(rom_header_store(&h, out, sizeof out), -1);
    h.rom_header_size = 128;
    // A 128-byte header needs 12 + 128 = 140 bytes: one byte less fails, and the exact amount
    // succeeds and returns the length written.
    EXPECT_EQ(rom_header_store(&h, out, 139), -1);
    EXPECT_EQ(rom_header_store(&h, out, 140), 140);
    Partition_Header p{};
    p.partition_header_size = 31;
    EXPECT_EQ(partition_header_store(&p, out, sizeof out), -1);
    p.partition_header_size = 36;
    EXPECT_EQ(partition_header_store(&p, out, sizeof out), 48);
    // Ten words from offset 8 end at byte 48, the length just returned, so the checksum also
    // covers a header size of 36.
    EXPECT_EQ(word_checksum(out + 8, 36 / 4 + 1), 0u);
    Rom_Header big{};
    big.rom_header_size = 149;
    // Copied in directly instead of through rom_header_store, so that the size 149 reaches the
    // reader unchanged.
    std::memcpy(out, &big, sizeof big);
    EXPECT_EQ(rom_header_read(out, &big), -1);
}

}  // namespace

// The digest is the standard CRC-32C: its check value, the same over any
// split of the bytes, and changed by what the word checksum cannot see.
TEST(Crc32c, CheckValueSplitsAndWhatTheWordChecksumMisses) {
    const char* text = "123456789";
    EXPECT_EQ(crc32c(0, text, 9), 0xE3069283u);
    EXPECT_EQ(crc32c(crc32c(0, text, 4), text + 4, 5), 0xE3069283u);
    EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
    unsigned char words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char swapped[8] = {5, 6, 7, 8, 1, 2, 3, 4};
    EXPECT_EQ(word_checksum(words, 2), word_checksum(swapped, 2));
    EXPECT_NE(crc32c(0, words, 8), crc32c(0, swapped, 8));
}
