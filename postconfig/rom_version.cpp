#include <cstdio>

#include "postconfig/postconfig.h"

bool postconfig_rom_version(const env_info* table, int* a, int* b, int* c, int* d) {
    *a = *b = *c = *d = 0;
    unsigned index = 0;
    if (get_mtd_info(table, "RomVersion", &index) != 0) {
        return false;
    }
    // The value field is a text of at most 99 characters and its NUL.
    char text[kEnvValueSize];
    std::snprintf(text, sizeof text, "%.*s", kEnvValueSize - 1, table[index].value);
    std::sscanf(text, "%d.%d.%d.%d", a, b, c, d);
    return true;
}
