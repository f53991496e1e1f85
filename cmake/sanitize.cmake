# The sanitizer build: -DVELLIS_SANITIZE=address,undefined (any list that -fsanitize= takes)
# instruments every native target built here; scripts/sanitize.sh drives it. Nothing when unset.
set(VELLIS_SANITIZE "" CACHE STRING "Sanitizers for every native target, as -fsanitize= takes them")
if(VELLIS_SANITIZE)
  # A report must fail the run, so nothing recovers; frame pointers keep the stacks readable.
  add_compile_options(-fsanitize=${VELLIS_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELLIS_SANITIZE})
  # ThreadSanitizer does not model a fence on its own: the flag cache's seqlock has two, and every
  # field they order is an atomic, which it does check; the warning would only repeat that.
  if(VELLIS_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
  message(STATUS "Sanitizers: ${VELLIS_SANITIZE}")
endif()

# The engine's invariant checks (txfs/src/invariants.h) run in the sanitizer and debug builds,
# never in a release one.
if(VELLIS_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(VELLIS_ASSERTS=1)
endif()
