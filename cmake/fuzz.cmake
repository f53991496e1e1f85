# The fuzz build (-DVELLIS_FUZZ=ON, with clang): every target of the tree gets libFuzzer's coverage
# and ASan/UBSan, so the fuzz targets of fuzz/ link the layers' own targets. scripts/fuzz.sh drives it.
if(NOT VELLIS_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELLIS_FUZZ needs clang (libFuzzer): configure with -DCMAKE_C_COMPILER=clang "
                      "-DCMAKE_CXX_COMPILER=clang++, or with -DVELLIS_FUZZ=OFF")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
