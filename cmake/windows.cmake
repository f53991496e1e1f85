# Vellis.dll for i686 (win32/) and x86_64 (win64/), cross-built with mingw-w64 from the same native
# sources: undecorated stdcall exports, ktmw32, the C++ run-time linked in, and the version block.
# Expects native_sources and native_headers, and cmake/jni-headers.cmake included; target `dlls`
# (part of ALL) builds both. A missing cross tool stops the configuration (unless VELLIS_WINDOWS=OFF).

set(VELLIS_WINDOWS_ARCHS i686 x86_64)
set(_win_dirs_i686 win32)
set(_win_dirs_x86_64 win64)
set(_rc ${PROJECT_SOURCE_DIR}/native/resources/Vellis.rc)

add_custom_target(dlls ALL)
foreach(arch IN LISTS VELLIS_WINDOWS_ARCHS)
  find_program(VELLIS_${arch}_CXX ${arch}-w64-mingw32-g++)
  find_program(VELLIS_${arch}_WINDRES ${arch}-w64-mingw32-windres)
  if(NOT VELLIS_${arch}_CXX OR NOT VELLIS_${arch}_WINDRES)
    message(FATAL_ERROR "Vellis.dll for ${arch} needs ${arch}-w64-mingw32-g++ and -windres (mingw-w64; "
                        "scripts/setup.sh installs it), or configure with -DVELLIS_WINDOWS=OFF")
  endif()
  set(out ${CMAKE_BINARY_DIR}/${_win_dirs_${arch}})
  add_custom_command(
    OUTPUT ${out}/Vellis.res.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VELLIS_${arch}_WINDRES} -O coff -c 65001 -i ${_rc} -o ${out}/Vellis.res.o
    DEPENDS ${_rc}
    COMMENT "Version block for ${arch}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/Vellis.dll
    COMMAND ${VELLIS_${arch}_CXX} -std=gnu++17 -O2 ${VELLIS_WARNING_FLAGS} -Werror=missing-declarations -shared
            -I${PROJECT_SOURCE_DIR}/native/win -I${PROJECT_SOURCE_DIR}/native -I${VELLIS_JNI_HEADER_DIR}
            -I${JAVA_INCLUDE_PATH}
            ${native_sources} ${out}/Vellis.res.o
            -o ${out}/Vellis.dll
            -static -static-libgcc -static-libstdc++ -Wl,--kill-at -lktmw32
    DEPENDS ${native_sources} ${native_headers} ${VELLIS_JNI_HEADERS} ${out}/Vellis.res.o
            ${PROJECT_SOURCE_DIR}/native/win/jni_md.h
    COMMENT "Vellis.dll for ${arch}"
    VERBATIM)
  add_custom_target(dll-${arch} DEPENDS ${out}/Vellis.dll)
  add_dependencies(dll-${arch} vellis-jni-headers)
  add_dependencies(dlls dll-${arch})
endforeach()
