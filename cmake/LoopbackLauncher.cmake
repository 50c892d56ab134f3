# Builds the launcher for a loopback profile: its manifest URL names an update server on this
# machine, it trusts that server's certificate authority and the profile's signing key.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DSECRETS_DIR=... -DMANIFEST_URL=... -DBUILD_TYPE=...
#         [-DPACKAGE=ON] -P cmake/LoopbackLauncher.cmake
# With PACKAGE=ON the .deb of that launcher is made too.
foreach(var SOURCE_DIR BINARY_DIR SECRETS_DIR MANIFEST_URL BUILD_TYPE)
  if(NOT ${var})
    message(FATAL_ERROR "LoopbackLauncher: ${var} is not set")
  endif()
endforeach()
file(READ "${SECRETS_DIR}/public.hex" public_key)
string(STRIP "${public_key}" public_key)

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
          -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
          -DMORVANE_BUILD_TESTS=OFF
          -DMORVANE_LOOPBACK_TESTS=OFF
          -DMORVANE_MANIFEST_URL=${MANIFEST_URL}
          -DMORVANE_PUBLIC_KEY=${public_key}
          -DMORVANE_EXTRA_CA_FILE=${SECRETS_DIR}/ca.pem
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target morvane
  COMMAND_ERROR_IS_FATAL ANY)
# Packaging takes a while; do it again only when the launcher changed.
file(GLOB deb ${BINARY_DIR}/package/*.deb)
if(PACKAGE AND (NOT deb OR ${BINARY_DIR}/src/lib/morvane IS_NEWER_THAN "${deb}"))
  execute_process(
    COMMAND cpack -G DEB -B ${BINARY_DIR}/package
    WORKING_DIRECTORY ${BINARY_DIR}
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
endif()
