/*
 * Hands the whole argv, role word included, to the role that argv[1] matches exactly.
 */
#include "tools/devsim/init/roles.h"

#include <cstring>

#include "tools/devsim/init/init.h"
#include "tools/devsim/init/keeper.h"

namespace devsim {

int run_device_role(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kSandboxRole) == 0) {
        return keeper_main(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], kProduceRole) == 0) {
        return produce_main(argc, argv);
    }
    // Below any exit status, so both mains' status >= 0 test falls through.
    return -1;
}

}  // namespace devsim
