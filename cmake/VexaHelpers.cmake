# Helpers shared by every area's CMakeLists.

find_package(GTest)

# Tests run every program under a fresh appliance root and, in a cross build
# (cmake/toolchain-armhf.cmake), under the emulator. Scripts find the programs in
# VEXA_TEST_BIN_DIR: the build's bin/ or, in a cross build, launchers of the same names that
# start the emulator (see vexa_write_emulator_launchers). A GoogleTest program that starts a
# program of the build takes it from VEXA_BIN_DIR (compiled in), never from VEXA_BINARY_DIR/bin.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(VEXA_TEST_BIN_DIR ${PROJECT_BINARY_DIR}/emulated-bin)
else()
    set(VEXA_TEST_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
endif()

# vexa_emulator(<var> <argv0>): the emulator's command. Under qemu-user, argv[0] names the
# program's launcher (qemu's -0), so a program that starts itself again (a death test in the
# threadsafe style) goes through the emulator too.
function(vexa_emulator var argv0)
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    if(emulator MATCHES "qemu")
        list(APPEND emulator -0 ${argv0})
    endif()
    set(${var} "${emulator}" PARENT_SCOPE)
endfunction()

# vexa_test_launcher(<var> <target>): the command put before the program `target` when a test
# runs it.
function(vexa_test_launcher var target)
    vexa_emulator(emulator ${VEXA_TEST_BIN_DIR}/${target})
    set(${var} ${PROJECT_SOURCE_DIR}/tests/run_in_root.sh ${emulator} PARENT_SCOPE)
endfunction()

# The areas of the tests (ctest -L <area>). Every test carries its area's label: a test
# under tests/<area>/ takes it from its folder, one elsewhere names it in LABELS (as does a
# test of two areas). The test test_labels checks that none lacks one and that every
# GoogleTest case carries `unit`.
set(VEXA_TEST_AREAS platform sim daemon imaging boxlet shell uploader)

# vexa_test_labels(<var> label...): the labels with the area of the calling folder added.
function(vexa_test_labels var)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" area "${rel}")
    set(labels ${ARGN})
    if(area IN_LIST VEXA_TEST_AREAS)
        list(APPEND labels ${area})
    endif()
    list(REMOVE_DUPLICATES labels)
    set(${var} "${labels}" PARENT_SCOPE)
endfunction()

# vexa_add_test_labels(LABELS l1 l2 TESTS t1 t2): adds labels to tests that exist in this
# build, such as `noqemu` (cannot run under qemu-user) with the reason at the call.
function(vexa_add_test_labels)
    cmake_parse_arguments(A "" "" "LABELS;TESTS" ${ARGN})
    foreach(t ${A_TESTS})
        if(TEST ${t})
            set_property(TEST ${t} APPEND PROPERTY LABELS ${A_LABELS})
        endif()
    endforeach()
endfunction()

# The threaded tests (label `threads`) are the ones run under ThreadSanitizer (VEXA_TSAN);
# the target vexa-threads builds what they need and nothing else. vexa_threads_need(t...)
# adds programs they run (the daemon, the simulator's tools) to it.
if(NOT TARGET vexa-threads)
    add_custom_target(vexa-threads)
endif()
function(vexa_threads_need)
    foreach(t ${ARGN})
        if(TARGET ${t})
            add_dependencies(vexa-threads ${t})
        endif()
    endforeach()
endfunction()

# vexa_add_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l...] [NETNS] [THREADS]
#                [NOQEMU_CASES Suite.Case...])
# One GoogleTest executable, registered with CTest test by test (label "unit", the area's
# label and LABELS). Every test gets a fresh appliance root in VEXA_ROOT (see
# tests/run_in_root.sh) and refuses to run without one; with NETNS also a network namespace
# of its own (tests/run_in_netns.sh, needs root), for tests that bind fixed ports or reach
# the appliance's 192.168.0.x addresses. NOQEMU_CASES names cases that cannot run under
# qemu-user: they carry the label `noqemu` as well (give the reason at the call).
# THREADS: the program runs threads of the system (label `threads` on every case).
function(vexa_add_gtest name)
    if(VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "NETNS;THREADS" "" "SOURCES;LIBS;LABELS;NOQEMU_CASES" ${ARGN})
    # The appliance-root check every unit test program holds, compiled once for all (an
    # object library: its registration is linked in although nothing refers to it).
    if(NOT TARGET vexa_require_root)
        add_library(vexa_require_root OBJECT ${PROJECT_SOURCE_DIR}/tests/require_root.cpp)
        target_link_libraries(vexa_require_root PRIVATE GTest::gtest)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} vexa_require_root GTest::gtest
                          GTest::gtest_main GTest::gmock Threads::Threads)
    # Discovery and every test run go through the launcher: a fresh appliance root each, and
    # with NETNS a network namespace.
    vexa_test_launcher(launcher ${name})
    if(A_NETNS)
        list(INSERT launcher 1 ${PROJECT_SOURCE_DIR}/tests/run_in_netns.sh)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
    target_compile_definitions(${name} PRIVATE
        VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}"
        VEXA_BIN_DIR="${VEXA_TEST_BIN_DIR}")
    include(GoogleTest)
    # Test names stay as the source gives them (no printed parameter values).
    set(others)
    if(A_NOQEMU_CASES)
        list(JOIN A_NOQEMU_CASES ":" cases)
        set(others TEST_FILTER "-${cases}")
        gtest_discover_tests(${name}
            NO_PRETTY_TYPES NO_PRETTY_VALUES
            TEST_FILTER "${cases}"
            TEST_LIST ${name}_noqemu_cases
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS noqemu TIMEOUT 300)
    endif()
    gtest_discover_tests(${name}
        NO_PRETTY_TYPES NO_PRETTY_VALUES
        ${others}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS unit TIMEOUT 300)
    vexa_test_labels(labels unit ${A_LABELS})
    if(A_THREADS)
        vexa_threads_need(${name})
        list(APPEND labels threads)
    endif()
    # For its variants (vexa_add_gtest_variant): the same labels.
    set_target_properties(${name} PROPERTIES VEXA_TEST_LABELS "${labels}"
                                             VEXA_NOQEMU_CASES "${A_NOQEMU_CASES}")
    # The cases are known only once discovered, and a list in the properties above would be
    # split: a CTest include file run after the discovered one gives them all their labels.
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${include}
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
         "endforeach()\n"
         "foreach(t IN LISTS ${name}_noqemu_cases)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels};noqemu\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# vexa_add_gtest_variant(name PREFIX prefix ENVIRONMENT var=value...)
# Every case of the GoogleTest program `name` (made by vexa_add_gtest in this folder) once
# more, named with PREFIX in front and run with ENVIRONMENT, carrying the labels of the
# program's own cases: a threaded program's variants are ThreadSanitizer's too.
function(vexa_add_gtest_variant name)
    if(VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "PREFIX" "ENVIRONMENT" ${ARGN})
    get_target_property(labels ${name} VEXA_TEST_LABELS)
    get_target_property(noqemu ${name} VEXA_NOQEMU_CASES)
    if(noqemu)
        message(FATAL_ERROR "${name}: a variant of a program with NOQEMU_CASES is not supported")
    endif()
    string(MAKE_C_IDENTIFIER "${A_PREFIX}" suffix)
    set(list ${name}_${suffix}variant)
    gtest_discover_tests(${name}
        TEST_PREFIX "${A_PREFIX}"
        TEST_LIST ${list}
        NO_PRETTY_TYPES NO_PRETTY_VALUES
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "${A_ENVIRONMENT}")
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
    file(WRITE ${include}
         "foreach(t IN LISTS ${list})\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# vexa_add_script_test(name COMMAND cmd args... [LABELS l1] [TIMEOUT s])
# An end-to-end test of the real binaries (label "e2e", the area's label and LABELS). The
# command runs with VEXA_ROOT set to a fresh temporary directory, removed afterwards, and
# VEXA_BIN naming the build tree.
# TIMEOUT is the run's own time-out on a quiet machine; CTest is given three times that, a
# hang guard only: ThreadSanitizer on two busy cores, or the whole command run twice side by
# side, takes the longest runs past their own time-out (134 s of 180 seen).
function(vexa_add_script_test name)
    if(VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    math(EXPR hang_guard "${A_TIMEOUT} * 3")
    vexa_test_labels(labels e2e ${A_LABELS})
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/run_in_root.sh ${A_COMMAND}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES
        LABELS "${labels}" TIMEOUT ${hang_guard}
        ENVIRONMENT "VEXA_BIN=${VEXA_TEST_BIN_DIR};VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vexa_add_fuzzer(name SOURCES fuzz_x.cpp LIBS lib [CORPUS dir] [SECONDS n])
# With VEXA_FUZZ: a libFuzzer binary and a CTest test (label "fuzz") that runs it for a
# bounded time over a copy of its seed corpus. Without: the same target linked to a small
# driver that replays the seed files, so the seeds run under the ordinary and sanitizer builds.
# The target vexa-fuzzers builds the fuzz targets alone (what the fuzz runs need).
if(NOT TARGET vexa-fuzzers)
    add_custom_target(vexa-fuzzers)
endif()
function(vexa_add_fuzzer name)
    cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT A_SECONDS)
        set(A_SECONDS 10)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    add_dependencies(vexa-fuzzers ${name})
    if(VEXA_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        vexa_add_fuzz_run(${name} TARGET ${name} CORPUS "${A_CORPUS}" SECONDS ${A_SECONDS})
    else()
        # The replay driver, compiled once for all.
        if(NOT TARGET vexa_fuzz_replay_main)
            add_library(vexa_fuzz_replay_main OBJECT
                        ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
            target_link_libraries(vexa_fuzz_replay_main PRIVATE vexa_tool_io)
        endif()
        target_link_libraries(${name} PRIVATE vexa_fuzz_replay_main vexa_tool_io)
        if(A_CORPUS)
            vexa_test_launcher(launcher ${name})
            add_test(NAME ${name}_seeds COMMAND ${launcher} $<TARGET_FILE:${name}> ${A_CORPUS})
            vexa_test_labels(labels seeds)
            set_tests_properties(${name}_seeds PROPERTIES LABELS "${labels}" TIMEOUT 300)
        endif()
    endif()
endfunction()

# vexa_add_fuzz_run(test TARGET fuzzer SECONDS n [CORPUS dir] [MAX_LEN bytes])
# With VEXA_FUZZ: a CTest test (label "fuzz") that runs the fuzz target for a bounded time
# over a copy of the seed corpus; MAX_LEN limits the inputs' length (libFuzzer -max_len), so
# that a run spends its time on small files. vexa_add_fuzzer makes the target's first run.
function(vexa_add_fuzz_run test)
    if(NOT VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "TARGET;CORPUS;SECONDS;MAX_LEN" "" ${ARGN})
    set(flags)
    if(A_MAX_LEN)
        list(APPEND flags -max_len=${A_MAX_LEN})
    endif()
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${test}.corpus)
    add_test(NAME ${test}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/run_fuzzer.sh $<TARGET_FILE:${A_TARGET}>
                     ${A_SECONDS} ${work} "${A_CORPUS}" ${flags})
    vexa_test_labels(labels fuzz)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# vexa_write_emulator_launchers()
# In a cross build, writes for every program of the build a launcher of the same name into
# VEXA_TEST_BIN_DIR that runs it under the emulator, so end-to-end scripts (and programs
# that start other programs) run the ARM programs as they would run the host's.
function(vexa_write_emulator_launchers)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        return()
    endif()
    set(dirs ${PROJECT_SOURCE_DIR})
    set(programs)
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target ${targets})
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                list(APPEND programs ${target})
            endif()
        endforeach()
    endwhile()
    # The shell fills in $0: the launcher's own path, wherever it was copied to.
    vexa_emulator(emulator "@ARGV0@")
    list(JOIN emulator "' '" emulator)
    string(REPLACE "'@ARGV0@'" "\"$0\"" emulator "'${emulator}'")
    foreach(program ${programs})
        file(GENERATE OUTPUT ${VEXA_TEST_BIN_DIR}/${program}
             CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${program}>' \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
    endforeach()
endfunction()
