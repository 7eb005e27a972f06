# Shared compile options for every target of the project.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# Empty: `git describe --always --dirty` of the source tree at each build, or
# KORVEL_DEFAULT_VERSION when the tree is not a git checkout (cmake/version.cmake).
# That fallback is a fixed text of korvel's version line (tests/e2e/test_cli.py holds
# it), not the commit of this tree.
set(KORVEL_VERSION "" CACHE STRING "Version text reported by korvel -version; empty: from the build")
set(KORVEL_DEFAULT_VERSION "devel-6983e31")
if(KORVEL_VERSION STREQUAL KORVEL_DEFAULT_VERSION)
  # Build trees configured when this was the fixed default.
  set(KORVEL_VERSION "" CACHE STRING "Version text reported by korvel -version; empty: from the build" FORCE)
endif()
option(KORVEL_WERROR "Treat warnings as errors" OFF)
set(SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")
option(KORVEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(KORVEL_ASSERTS "Keep assert() on in optimised builds (no NDEBUG)" OFF)
if(KORVEL_ASSERTS)
  # The Release and RelWithDebInfo flags define NDEBUG, which turns every assert off.
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
    string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_${config} "${CMAKE_C_FLAGS_${config}}")
  endforeach()
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(KORVEL_WERROR)
  add_compile_options(-Werror)
endif()
if(SANITIZE)
  # The instrumentation hides initialisations from GCC's flow analysis, which then
  # warns about standard-library code (std::function inside std::regex).
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=${SANITIZE})
endif()
