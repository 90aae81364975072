# Build-time generated sources are added to KB_GENERATED_SOURCES here.

# The public root certificates that package downloads trust, compiled into the program so that
# neither the system's certificate folders nor the environment decide whom a download trusts.
set(KB_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB KB_ROOT_CERTIFICATE_FILES CONFIGURE_DEPENDS ${KB_ROOTS_DIR}/*.crt)
if(NOT KB_ROOT_CERTIFICATE_FILES)
  message(FATAL_ERROR "No root certificates in ${KB_ROOTS_DIR}; install ca-certificates")
endif()
set(KB_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/download_root_certificates.cpp)
add_custom_command(
  OUTPUT ${KB_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${KB_ROOTS_DIR} -DOUTPUT=${KB_ROOTS_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_root_certificates.cmake
  DEPENDS ${KB_ROOT_CERTIFICATE_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_root_certificates.cmake
  COMMENT "Embedding the download root certificates"
  VERBATIM)
list(APPEND KB_GENERATED_SOURCES ${KB_ROOTS_SOURCE})
