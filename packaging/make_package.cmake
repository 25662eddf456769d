# Makes the Debian package in PACKAGE_DIR from the sources in SOURCE_DIR:
#   cmake -DSOURCE_DIR=<clone> -DPACKAGE_DIR=<folder> -P make_package.cmake
# The folder is configured afresh with the package's settings, whatever it
# held before, then built (incrementally) and packed with cpack.
foreach(variable SOURCE_DIR PACKAGE_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "make_package.cmake: ${variable} is not set")
  endif()
endforeach()

file(REMOVE ${PACKAGE_DIR}/CMakeCache.txt)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${PACKAGE_DIR}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_INSTALL_PREFIX=/usr
          -DKORVANE_DRIVE_C=/var/lib/korvane
          -DKORVANE_SYSTEMD_UNIT_DIR=lib/systemd/system
          -DKORVANE_PACKAGE=ON -DKORVANE_CONSOLELOCK=ON -DKORVANE_HARDEN=ON
          -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF -DKORVANE_FUZZ=OFF -DKORVANE_SANITIZE=OFF
  COMMAND_ERROR_IS_FATAL ANY)
include(ProcessorCount)
ProcessorCount(jobs)
if(jobs EQUAL 0)
  set(jobs 1)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${PACKAGE_DIR} -j${jobs} COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(cmake_folder ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack HINTS ${cmake_folder} NO_DEFAULT_PATH)
find_program(CPACK cpack REQUIRED)
execute_process(COMMAND ${CPACK} -G DEB --config ${PACKAGE_DIR}/CPackConfig.cmake -B ${PACKAGE_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
