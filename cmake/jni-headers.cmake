# The natives' prototypes and the Java classes' constants, written by `javac -h` from the classes
# that declare natives, into VELLIS_JNI_HEADER_DIR (target vellis-jni-headers; the list of files in
# VELLIS_JNI_HEADERS). A native whose Java signature drifts from its C++ definition then fails the
# build: a conflicting declaration, or with -Werror=missing-declarations a definition without one.
include_guard(DIRECTORY)
set(_jni_root ${CMAKE_CURRENT_LIST_DIR}/../java/src/main/java)
get_filename_component(_jni_root ${_jni_root} ABSOLUTE)
set(VELLIS_JNI_HEADER_DIR ${CMAKE_CURRENT_BINARY_DIR}/jni-headers)
set(_jni_classes_dir ${CMAKE_CURRENT_BINARY_DIR}/jni-classes)
set(_jni_java_sources)
set(VELLIS_JNI_HEADERS)
foreach(class KTM32 Vellis VellisConfig TxFileInputStream TxFileOutputStream EngineLog)
  list(APPEND _jni_java_sources ${_jni_root}/org/corvane/txf/${class}.java)
  list(APPEND VELLIS_JNI_HEADERS ${VELLIS_JNI_HEADER_DIR}/org_corvane_txf_${class}.h)
endforeach()
add_custom_command(
  OUTPUT ${VELLIS_JNI_HEADERS}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELLIS_JNI_HEADER_DIR} ${_jni_classes_dir}
  COMMAND ${Java_JAVAC_EXECUTABLE} -encoding UTF-8 --release 17 -implicit:none -sourcepath ${_jni_root}
          -d ${_jni_classes_dir} -h ${VELLIS_JNI_HEADER_DIR} ${_jni_java_sources}
  DEPENDS ${_jni_java_sources}
  COMMENT "JNI headers of the classes that declare natives"
  VERBATIM)
add_custom_target(vellis-jni-headers DEPENDS ${VELLIS_JNI_HEADERS})
