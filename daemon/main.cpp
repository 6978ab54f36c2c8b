// vexactl: the media daemon and its own command client.
#include <cstdlib>

#include "client.h"

int main(int argc, char** argv) {
    std::exit(VexactlMain(argc, argv));
}
