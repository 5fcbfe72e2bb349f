// Result codes of the ROM pack check and of partition burning. The numbers
// are an external interface: they appear in the log and on the failure page.
#pragma once

enum upd_msg_e : int {
    UPD_MSG_ARG_ADDR_ERR = -100,
    UPD_MSG_ROM_HEADER_RROM_ERR = -99,
    UPD_MSG_ROM_HEADER_CHECKSUM_ERR = -98,
    UPD_MSG_ROM_CHECKSUM_ERR = -97,
    UPD_MSG_OEM_VERSION_ERR = -96,
    UPD_MSG_MACHINE_ID_ERR = -95,
    UPD_MSG_MATCH_ID_ERR = -94,
    UPD_MSG_PART_HEADER_RPAT_ERR = -93,
    UPD_MSG_PART_HEADER_CHECKSUM_ERR = -92,
    UPD_MSG_PART_CHECKSUM_ERR = -91,
    UPD_MSG_PARTITION_ID_ERROR = -90,
    UPD_MSG_PARTITION_TYPE_ERROR = -89,
    UPD_MSG_READ_ENV_FAILED = -88,
    UPD_MSG_READ_HWVERSION_FAILED = -87,
    UPD_MSG_ROM_VERSION_SAME = -86,
    UPD_MSG_MTD_ENV_LOSED = -85,
    UPD_MSG_MTD_ADDR_ERR = -84,
    UPD_MSG_MTD_OPEN_ERR = -83,
    UPD_MSG_FLASH_ERASE_ERR = -82,
    UPD_MSG_FLASH_WRITE_ERR = -81,
    UPD_MSG_SET_ENV_FAILED = -80,
    UPD_MSG_PART_NUM_ERR = -79,
    UPD_MSG_MID_OEM_ERR = -78,
    UPD_MSG_PROTECT_HEADER_ERR = -77,
    UPD_MSG_PROTECT_ROM_ERR = -76,
    UPD_MSG_UNPROTECT_ROM_ERR = -75,
    UPD_MSG_HW_ROM_VERSION_ERR = -74,
    UPD_MSG_PART_VERSION_SAME = 1,
};

// Logs the code's text at error level; codes without a text log nothing.
// Neither returns nor changes the code: callers return it themselves.
void update_msg_printf(upd_msg_e code);
void update_msg_printf(int code);

// The code's logged text ("UPD_MSG_..._ERR\n"), or nullptr for a code that
// logs nothing (-83 shares the text of -84). For tools that show what the
// device would log.
const char* update_msg_text(int code);

// The enumerator's name of a code ("UPD_MSG_MTD_OPEN_ERR" for -83), or nullptr
// for a code outside the enumeration.
const char* update_msg_name(int code);
