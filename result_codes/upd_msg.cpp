/*
 * Translates numeric result codes into text through two tables indexed by code + 100. One table
 * holds what is logged, newline included, with null for silent codes; the other holds the
 * enumerator names. Both logging overloads end in the same text lookup, so a tool asking for the
 * text sees what the log would show. The tables are positional: a row inserted or dropped in the
 * middle shifts the meaning of the codes after it. Nothing here is modified at run time, so the
 * functions can be called in any order.
 */
#include "result_codes/upd_msg.h"

#include "logging/rl_log.h"

namespace {

constexpr int kFirst = -100;
// 1 - (-100) + 1 = 102: 22 texts, 79 silent places and the text of code 1 at index 101. A new text
// replaces the null at its own index rather than being added as a row.
constexpr int kCount = 102;  // -100 .. 1

// Index code + 100. -83 logs the text of -84, and the software-protection
// and hardware-revision codes log nothing: both are what the device's logs
// have always shown, and log readers match on them.
constexpr const char* kText[kCount] = {
    "UPD_MSG_ARG_ADDR_ERR\n",              // -100
    "UPD_MSG_ROM_HEADER_RROM_ERR\n",       // -99
    "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n",   // -98
    "UPD_MSG_ROM_CHECKSUM_ERR\n",          // -97
    "UPD_MSG_OEM_VERSION_ERR\n",           // -96
    "UPD_MSG_MACHINE_ID_ERR\n",            // -95
    "UPD_MSG_MATCH_ID_ERR\n",              // -94
    "UPD_MSG_PART_HEADER_RPAT_ERR\n",      // -93
    "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n",  // -92
    "UPD_MSG_PART_CHECKSUM_ERR\n",         // -91
    "UPD_MSG_PARTITION_ID_ERROR\n",        // -90
    "UPD_MSG_PARTITION_TYPE_ERROR\n",      // -89
    "UPD_MSG_READ_ENV_FAILED\n",           // -88
    "UPD_MSG_READ_HWVERSION_FAILED\n",     // -87
    "UPD_MSG_ROM_VERSION_SAME\n",          // -86
    "UPD_MSG_MTD_ENV_LOSED\n",             // -85
    "UPD_MSG_MTD_ADDR_ERR\n",              // -84
    "UPD_MSG_MTD_ADDR_ERR\n",              // -83
    "UPD_MSG_FLASH_ERASE_ERR\n",           // -82
    "UPD_MSG_FLASH_WRITE_ERR\n",           // -81
    "UPD_MSG_SET_ENV_FAILED\n",            // -80
    "UPD_MSG_PART_NUM_ERR\n",              // -79
    // -78 .. 0: nothing
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "UPD_MSG_PART_VERSION_SAME\n",  // 1
};
static_assert(sizeof kText / sizeof kText[0] == kCount);

}  // namespace

// Null means either a code outside -100 to 1 or a silent one inside it. For example, -97 reads
// index 3. The text is static, so the caller must not free it.
const char* update_msg_text(int code) {
    if (code < kFirst || code >= kFirst + kCount) {
        return nullptr;
    }
    return kText[code - kFirst];
}

void update_msg_printf(int code) {
    if (const char* text = update_msg_text(code)) {
        rl_log_err("%s", text);
    }
}

// The cast selects the int overload; without it this function would call itself endlessly.
void update_msg_printf(upd_msg_e code) {
    update_msg_printf(static_cast<int>(code));
}

// Unlike the logged text, the name has no newline, -83 has its own entry, and -78 to -74 are named
// although they log nothing.
const char* update_msg_name(int code) {
    // Enumerators -100 .. -74 in order, then 1.
    static constexpr const char* kName[] = {
        "UPD_MSG_ARG_ADDR_ERR",
        "UPD_MSG_ROM_HEADER_RROM_ERR",
        "UPD_MSG_ROM_HEADER_CHECKSUM_ERR",
        "UPD_MSG_ROM_CHECKSUM_ERR",
        "UPD_MSG_OEM_VERSION_ERR",
        "UPD_MSG_MACHINE_ID_ERR",
        "UPD_MSG_MATCH_ID_ERR",
        "UPD_MSG_PART_HEADER_RPAT_ERR",
        "UPD_MSG_PART_HEADER_CHECKSUM_ERR",
        "UPD_MSG_PART_CHECKSUM_ERR",
        "UPD_MSG_PARTITION_ID_ERROR",
        "UPD_MSG_PARTITION_TYPE_ERROR",
        "UPD_MSG_READ_ENV_FAILED",
        "UPD_MSG_READ_HWVERSION_FAILED",
        "UPD_MSG_ROM_VERSION_SAME",
        "UPD_MSG_MTD_ENV_LOSED",
        "UPD_MSG_MTD_ADDR_ERR",
        "UPD_MSG_MTD_OPEN_ERR",
        "UPD_MSG_FLASH_ERASE_ERR",
        "UPD_MSG_FLASH_WRITE_ERR",
        "UPD_MSG_SET_ENV_FAILED",
        "UPD_MSG_PART_NUM_ERR",
        "UPD_MSG_MID_OEM_ERR",
        "UPD_MSG_PROTECT_HEADER_ERR",
        "UPD_MSG_PROTECT_ROM_ERR",
        "UPD_MSG_UNPROTECT_ROM_ERR",
        "UPD_MSG_HW_ROM_VERSION_ERR",
    };
    // The array takes its size from its rows, so this catches a missing or extra one: -100 to -74
    // makes 27. A new code after -74 needs a row, this count and the upper bound below changed
    // together.
    static_assert(sizeof kName / sizeof kName[0] == 27);
    // Code 1 is answered before the range check, which would refuse it, because the table stops at
    // -74.
    if (code == UPD_MSG_PART_VERSION_SAME) {
        return "UPD_MSG_PART_VERSION_SAME";
    }
    if (code < kFirst || code > UPD_MSG_HW_ROM_VERSION_ERR) {
        return nullptr;
    }
    // -83 gives index 17, "UPD_MSG_MTD_OPEN_ERR"; the highest index reached is 26, for -74.
    return kName[code - kFirst];
}
