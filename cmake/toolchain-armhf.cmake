# Cross build for the board's 32-bit ARM (EABI5, hard float) with Debian's
# arm-linux-gnueabihf compiler; the ARM libraries come from the armhf packages (multiarch).
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake [-DVEXA_BOARD=ON]
# Test programs run under qemu-user on the armhf run-time of multiarch (/lib/ld-linux-armhf.so.3
# and /lib/arm-linux-gnueabihf), the C library the armhf packages are built against. Not with
# the cross tree as the ARM root (qemu -L /usr/arm-linux-gnueabihf): its loader is another
# build of the C library than the one the armhf packages bring, and the two mixed break fork.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEXA_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VEXA_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXA_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXA_ARM_TRIPLET})

# Headers and libraries only from the ARM side: the cross tree and the multiarch armhf
# directories of /usr. Programs (python, ffmpeg, the emulator) stay the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_ARM_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VEXA_QEMU_ARM qemu-arm-static)
if(VEXA_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_QEMU_ARM})
endif()
