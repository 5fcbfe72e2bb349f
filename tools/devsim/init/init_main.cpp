// devsim-init: the device's keeper and pid 1, or the shared-memory producer.
// A program of its own, linked statically where the build allows it, so that
// starting it for every device costs no dynamic linking.
#include <cstdio>

#include "tools/devsim/init/roles.h"

int main(int argc, char** argv) {
    const int status = devsim::run_device_role(argc, argv);
    if (status >= 0) {
        return status;
    }
    std::fprintf(stderr, "devsim-init: runs inside a device started by devsim\n");
    return 127;
}
