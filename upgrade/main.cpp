/*
 * Process entry: passes the arguments to upgrader_main, whose result becomes the exit status.
 */
#include "upgrade/upgrader.h"

int main(int argc, char** argv) {
    return upgrader_main(argc, argv);
}
