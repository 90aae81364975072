# Build-time generated sources are added to KB_GENERATED_SOURCES here, and the libraries they
# need to KB_GENERATED_LIBRARIES.
include(${CMAKE_SOURCE_DIR}/cmake/app_context.cmake)
