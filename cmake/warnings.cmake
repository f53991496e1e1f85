# The warnings every native target of ours is built with: one INTERFACE target to link, and the same
# flags as a list for the mingw-w64 builds, which run the cross compiler from custom commands.
include_guard(GLOBAL)
set(VELLIS_WARNING_FLAGS -Wall -Wextra)
add_library(vellis_warnings INTERFACE)
target_compile_options(vellis_warnings INTERFACE ${VELLIS_WARNING_FLAGS})
