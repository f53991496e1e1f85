# vellis_add_jni_gtest(NAME <name> SOURCES <cpp...> [JAVA_SOURCES <java...>] [LIBS <targets...>])
# builds a GoogleTest binary linked with the lib-fi libVellis.so and the JVM, whose one JVM per
# process (tests/jni/jvm_harness.h) runs under -Xcheck:jni with vellis.jar and the compiled
# JAVA_SOURCES on its class path and lib-fi on java.library.path. CTest fails it on any JNI warning
# but "bad class descriptor".
include_guard(GLOBAL)
if(NOT VELLIS_TESTS)
  # Nothing calls vellis_add_jni_gtest then, and GoogleTest need not be installed.
  function(vellis_add_jni_gtest)
  endfunction()
  return()
endif()
find_package(GTest REQUIRED GLOBAL)

function(vellis_add_jni_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;JAVA_SOURCES;LIBS" ${ARGN})
  if(NOT TARGET Vellis_fi OR NOT TARGET vellis)
    message(FATAL_ERROR "${T_NAME} needs the targets Vellis_fi and vellis, defined before it")
  endif()
  get_property(jar GLOBAL PROPERTY VELLIS_JAR)
  set(classpath ${jar})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_JAVA_SOURCES)
    add_jar(${T_NAME}-java SOURCES ${T_JAVA_SOURCES} INCLUDE_JARS vellis
            OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
    get_target_property(helpers ${T_NAME}-java JAR_FILE)
    string(APPEND classpath ":${helpers}")
    add_dependencies(${T_NAME} ${T_NAME}-java)
  endif()
  add_dependencies(${T_NAME} vellis vellis-jni-headers)
  # The natives' prototypes come from the headers javac writes (cmake/jni-headers.cmake).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/jni ${CMAKE_BINARY_DIR}/native/jni-headers)
  target_link_libraries(${T_NAME} PRIVATE Vellis_fi GTest::gtest GTest::gmock GTest::gtest_main
                        ${JAVA_JVM_LIBRARY} Threads::Threads ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE
    VELLIS_TEST_CLASSPATH="${classpath}" VELLIS_TEST_LIBRARY_PATH="${CMAKE_BINARY_DIR}/lib-fi")
  add_test(NAME ${T_NAME} COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/jni-clean.sh $<TARGET_FILE:${T_NAME}>)
  # Each test process keeps its journal in the build tree, out of the user's own.
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}-state")
endfunction()
