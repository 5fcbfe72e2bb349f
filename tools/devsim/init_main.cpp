// devsim-init: the device's keeper and pid 1, or the shared-memory producer.
// A program of its own, linked statically where the build allows it, so that
// starting it for every device costs no dynamic linking.
#include <cstdio>
#include <cstring>

#include "tools/devsim/init.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "__sandbox") == 0) {
        return devsim::sandbox_main(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "__init") == 0) {
        return devsim::init_main(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "__produce") == 0) {
        return devsim::produce_main(argc, argv);
    }
    std::fprintf(stderr, "devsim-init: runs inside a device started by devsim\n");
    return 127;
}
