# The JDK: javac, and jni.h and libjvm from the same JDK that javac belongs to (unless JAVA_HOME
# names one).
find_package(Java 17 REQUIRED COMPONENTS Development)
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(_javac "${Java_JAVAC_EXECUTABLE}" REALPATH)
  get_filename_component(JAVA_HOME "${_javac}/../.." ABSOLUTE)
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
