// vexactl: the media daemon and its own command client.
#include <cstdlib>

#include "entry.h"

int main(int argc, char** argv) {
    std::exit(VexactlMain(argc, argv));
}
