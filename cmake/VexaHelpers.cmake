# Helpers shared by every area's CMakeLists.

find_package(GTest)

# vexa_add_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [NETNS])
# One GoogleTest executable, registered with CTest test by test (label "unit"; the area's
# label comes from tests/<area>/). Every test gets a fresh appliance root in VEXA_ROOT (see
# tests/run_in_root.sh) and refuses to run without one; with NETNS also a network namespace
# of its own (tests/run_in_netns.sh, needs root), for tests that bind fixed ports or reach
# the appliance's 192.168.0.x addresses.
function(vexa_add_gtest name)
    if(VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "NETNS" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/require_root.cpp)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                          Threads::Threads)
    # Discovery and every test run go through run_in_root.sh: a fresh appliance root each.
    set(emulator ${PROJECT_SOURCE_DIR}/tests/run_in_root.sh)
    if(A_NETNS)
        list(APPEND emulator ${PROJECT_SOURCE_DIR}/tests/run_in_netns.sh)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
    target_compile_definitions(${name} PRIVATE
        VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    include(GoogleTest)
    # Test names stay as the source gives them (no printed parameter values).
    gtest_discover_tests(${name}
        NO_PRETTY_TYPES NO_PRETTY_VALUES
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# vexa_add_script_test(name COMMAND cmd args... [LABELS l1] [TIMEOUT s])
# An end-to-end test of the real binaries. The command runs with VEXA_ROOT set to a
# fresh temporary directory, removed afterwards, and VEXA_BIN naming the build tree.
function(vexa_add_script_test name)
    if(VEXA_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/run_in_root.sh ${A_COMMAND}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES
        LABELS "e2e;${A_LABELS}" TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "VEXA_BIN=${PROJECT_BINARY_DIR}/bin;VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vexa_add_fuzzer(name SOURCES fuzz_x.cpp LIBS lib [CORPUS dir] [SECONDS n])
# With VEXA_FUZZ: a libFuzzer binary and a CTest test (label "fuzz") that runs it for a
# bounded time over a copy of its seed corpus. Without: the same target linked to a small
# driver that replays the seed files, so the seeds run under the ordinary and sanitizer builds.
function(vexa_add_fuzzer name)
    cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT A_SECONDS)
        set(A_SECONDS 20)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    if(VEXA_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
        add_test(NAME ${name}
                 COMMAND ${PROJECT_SOURCE_DIR}/tests/run_fuzzer.sh $<TARGET_FILE:${name}>
                         ${A_SECONDS} ${work} ${A_CORPUS})
        set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
    else()
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
        if(A_CORPUS)
            add_test(NAME ${name}_seeds
                     COMMAND ${PROJECT_SOURCE_DIR}/tests/run_in_root.sh
                             $<TARGET_FILE:${name}> ${A_CORPUS})
            set_tests_properties(${name}_seeds PROPERTIES LABELS seeds TIMEOUT 300)
        endif()
    endif()
endfunction()
