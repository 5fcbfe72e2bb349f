// The result codes' texts and names, and what update_msg_printf logs.
#include <gtest/gtest.h>

#include <string>

#include "result_codes/upd_msg.h"
#include "support/capture.h"

namespace {

TEST(ResultCodes, TextsAndSilences) {
    EXPECT_STREQ(update_msg_text(-100), "UPD_MSG_ARG_ADDR_ERR\n");
    EXPECT_STREQ(update_msg_text(-84), "UPD_MSG_MTD_ADDR_ERR\n");
    EXPECT_STREQ(update_msg_text(-83), "UPD_MSG_MTD_ADDR_ERR\n");
    EXPECT_STREQ(update_msg_text(-79), "UPD_MSG_PART_NUM_ERR\n");
    EXPECT_STREQ(update_msg_text(1), "UPD_MSG_PART_VERSION_SAME\n");
    int with_text = 0;
    // The sweep is wider than the range of codes, so a stray text shows up in the count. A code
    // with a text needs a name too, since the string below is built from it.
    for (int code = -200; code <= 200; ++code) {
        if (update_msg_text(code) != nullptr) {
            ++with_text;
            // Every text is its enumerator's name and a line feed, but -83's.
            if (code != -83) {
                EXPECT_EQ(std::string(update_msg_text(code)),
                          std::string(update_msg_name(code)) + "\n");
            }
        }
    }
    EXPECT_EQ(with_text, 23);  // -100 .. -79 and 1
    // Having a name does not imply having a text: -74 is named further down, yet is silent here.
    for (int code : {-78, -77, -76, -75, -74, -1, 0, 2, 11, 12, 13, -101, 2}) {
        EXPECT_EQ(update_msg_text(code), nullptr) << code;
    }
    // -83 keeps a name of its own although its text is the one of -84.
    EXPECT_STREQ(update_msg_name(-83), "UPD_MSG_MTD_OPEN_ERR");
    EXPECT_STREQ(update_msg_name(-74), "UPD_MSG_HW_ROM_VERSION_ERR");
    EXPECT_EQ(update_msg_name(-73), nullptr);
    EXPECT_EQ(update_msg_name(0), nullptr);

    // A code without a text logs nothing, not even an empty line. Of these five calls -74, -101
    // and 11 are silent, which leaves 2 x 2 = 4 line feeds.
    const std::string log = testsupport::capture_stdout([] {
        update_msg_printf(UPD_MSG_MTD_OPEN_ERR);
        update_msg_printf(-74);
        update_msg_printf(-101);
        update_msg_printf(11);
        update_msg_printf(UPD_MSG_PART_VERSION_SAME);
    });
    EXPECT_NE(log.find(",l3: UPD_MSG_MTD_ADDR_ERR\n"), std::string::npos) << log;
    EXPECT_NE(log.find(",l3: UPD_MSG_PART_VERSION_SAME\n"), std::string::npos) << log;
    size_t lines = 0;
    for (char ch : log) {
        lines += ch == '\n';
    }
    EXPECT_EQ(lines, 4u);  // two messages, each a text line feed and the log's own
}

}  // namespace
