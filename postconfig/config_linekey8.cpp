#include "control/process_control.h"
#include "logging/rl_log.h"
#include "postconfig/postconfig.h"

void config_deleteLineKey8(const env_info* table) {
    rl_log_info("config_deleteLineKey8");
    int a = 0, b = 0, c = 0, d = 0;
    if (!postconfig_rom_version(table, &a, &b, &c, &d)) {
        rl_log_info("RomVersion env isnot exist!\n");
        return;
    }
    if (a != 59 || c >= 4) {
        return;
    }
    rl_log_info("config_deleteLineKey8 excute");
    // The replacement line mentions LINEKEY8 itself, so a second run
    // changes nothing further.
    system_ex(
        "sed -i \"/LINEKEY8/ c\\ [ LINEKEY8_NOUSED ]\" /config/Phone/Key/ProgramableKey.conf ", 3,
        1);
}
