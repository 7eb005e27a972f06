# korvel_fuzz_target(<name> <source> <libraries>...)
# With KORVEL_FUZZ (clang) the target is a libFuzzer binary and its test runs it for a
# bounded time on its seed corpus tests/fuzz/corpus/<name>; otherwise it is linked
# with a replay driver and its test replays the corpus, so every build keeps the
# corpus passing.
if(KORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
set(KORVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz test runs in a fuzz build")

function(korvel_fuzz_target name source)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KORVEL_FUZZ_TARGETS ${name})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(KORVEL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a scratch folder in the build tree (libFuzzer writes to its first
    # corpus folder); the committed seeds are only read.
    set(scratch ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME fuzz.${name} COMMAND ${name} -max_total_time=${KORVEL_FUZZ_SECONDS} -timeout=10
             -rss_limit_mb=4096 ${scratch} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    add_test(NAME fuzz.${name}.replay COMMAND ${name} ${corpus})
  endif()
endfunction()
