# Build-time settings. A profile (release, demo, tests) changes these cache variables; the
# code reads them only through the generated header morvane/config.h.
set(MORVANE_MANIFEST_URL "https://bundles.morvane.dev/manifest.json" CACHE STRING
    "HTTPS URL of the engine bundle manifest")
set(MORVANE_DOWNLOAD_SITE "morvane.dev" CACHE STRING
    "Site named in messages that send the user to download Morvane")
# Release signing key. Its private half is kept by the publisher, never in this repository.
set(MORVANE_PUBLIC_KEY "cf9dc549f2eb0769384377b3e2aa0220da6a6798358d8f1e8b59b65eadc31e3d"
    CACHE STRING "Ed25519 public key that signs engine bundles (64 lower-case hex characters)")
set(MORVANE_EXTRA_CA_FILE "" CACHE FILEPATH
    "PEM file whose certificates are trusted in addition to the system store (empty: none)")
set(MORVANE_SERVER_PORT 47147 CACHE STRING "Loopback port of the engine server")
set(MORVANE_DEV_URL "http://127.0.0.1:47144/" CACHE STRING
    "Address of the development front end")

if(NOT MORVANE_PUBLIC_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR
    "MORVANE_PUBLIC_KEY must be 64 lower-case hexadecimal characters, got '${MORVANE_PUBLIC_KEY}'")
endif()
string(LENGTH "${MORVANE_PUBLIC_KEY}" key_length)
if(NOT key_length EQUAL 64)
  message(FATAL_ERROR
    "MORVANE_PUBLIC_KEY must be 64 lower-case hexadecimal characters, got ${key_length}")
endif()
if(NOT MORVANE_MANIFEST_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/[^ \"\\\\]*$")
  message(FATAL_ERROR
    "MORVANE_MANIFEST_URL must be an https:// URL with a host and a path, got '${MORVANE_MANIFEST_URL}'")
endif()
if(NOT MORVANE_SERVER_PORT MATCHES "^[0-9]+$" OR MORVANE_SERVER_PORT LESS 1
   OR MORVANE_SERVER_PORT GREATER 65535)
  message(FATAL_ERROR "MORVANE_SERVER_PORT must be a TCP port number, got '${MORVANE_SERVER_PORT}'")
endif()
if(MORVANE_DOWNLOAD_SITE STREQUAL "" OR MORVANE_DOWNLOAD_SITE MATCHES "[\"\\\\]")
  message(FATAL_ERROR "MORVANE_DOWNLOAD_SITE must be a plain site name, got '${MORVANE_DOWNLOAD_SITE}'")
endif()

set(MORVANE_EXTRA_CA_PEM "")
if(MORVANE_EXTRA_CA_FILE)
  if(NOT EXISTS "${MORVANE_EXTRA_CA_FILE}")
    message(FATAL_ERROR "MORVANE_EXTRA_CA_FILE names a missing file: ${MORVANE_EXTRA_CA_FILE}")
  endif()
  file(READ "${MORVANE_EXTRA_CA_FILE}" MORVANE_EXTRA_CA_PEM)
  if(NOT MORVANE_EXTRA_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "MORVANE_EXTRA_CA_FILE holds no PEM certificate: ${MORVANE_EXTRA_CA_FILE}")
  endif()
  # Rebuild when the certificate file changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MORVANE_EXTRA_CA_FILE}")
endif()

set(MORVANE_APP_NAME "Morvane")
set(MORVANE_APP_VERSION "${PROJECT_VERSION}")
set(MORVANE_APP_IDENTIFIER "dev.morvane.desktop")
set(MORVANE_APP_DESCRIPTION "${PROJECT_DESCRIPTION}")

configure_file(${PROJECT_SOURCE_DIR}/src/config.h.in
               ${PROJECT_BINARY_DIR}/generated/morvane/config.h @ONLY)
add_library(morvane_config INTERFACE)
target_include_directories(morvane_config INTERFACE ${PROJECT_BINARY_DIR}/generated)
