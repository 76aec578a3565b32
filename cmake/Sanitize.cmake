# The sanitized configuration (SYLVARIN_SANITIZE, scripts/test --sanitize):
# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer over
# every target, except those marked with the target property
# SYLVARIN_UNSANITIZED (the option's comment in the top-level CMakeLists.txt
# says which, and why). An undefined-behaviour report stops the program like
# an address report does, so no report can scroll by in a passing test.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "SYLVARIN_SANITIZE is the gcc configuration (scripts/fuzz is the clang one)")
endif()
if(SYLVARIN_FUZZ)
  message(FATAL_ERROR "SYLVARIN_SANITIZE and SYLVARIN_FUZZ are separate configurations")
endif()

set(_sylvarin_sanitized "$<NOT:$<BOOL:$<TARGET_PROPERTY:SYLVARIN_UNSANITIZED>>>")
add_compile_options(
  "$<${_sylvarin_sanitized}:-fsanitize=address;-fsanitize=undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>")
add_link_options("$<${_sylvarin_sanitized}:-fsanitize=address;-fsanitize=undefined>")
# Optimised lightly with line tables only: the reports keep every frame's
# function and line, and the build takes about half the time of -O2 -g (it runs
# beside the normal build in CI).
add_compile_options(-O1 -g1)

# Every report of every sanitized process of this build lands in this folder
# (report.<pid>), also those of children that are started with an environment
# of their own or whose standard error is discarded (the agent program, the
# MCP proxy, the launchers): scripts/test --sanitize fails when the folder is
# not empty after the suite. ASAN_OPTIONS=log_path=stderr shows the reports on
# the terminal instead.
set(SYLVARIN_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
file(MAKE_DIRECTORY ${SYLVARIN_SANITIZER_REPORTS})
set(SYLVARIN_LEAK_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/cmake/sanitize/leaks.supp)
configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitize/default_options.cpp.in
  ${CMAKE_BINARY_DIR}/sanitize/default_options.cpp @ONLY)

# Compiles the default options into every sanitized executable below DIR.
function(sylvarin_sanitize_executables dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unsanitized ${target} SYLVARIN_UNSANITIZED)
    if(type STREQUAL "EXECUTABLE" AND NOT unsanitized)
      target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/sanitize/default_options.cpp)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    sylvarin_sanitize_executables(${subdirectory})
  endforeach()
endfunction()
