# The sanitizer build: -DVELLIS_SANITIZE=address,undefined (any list that -fsanitize= takes)
# instruments every native target built here; scripts/sanitize.sh drives it. Nothing when unset.
set(VELLIS_SANITIZE "" CACHE STRING "Sanitizers for every native target, as -fsanitize= takes them")
if(VELLIS_SANITIZE)
  # A report must fail the run, so nothing recovers; frame pointers keep the stacks readable.
  add_compile_options(-fsanitize=${VELLIS_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELLIS_SANITIZE})
  message(STATUS "Sanitizers: ${VELLIS_SANITIZE}")
endif()
