# Cross-build for 64-bit Windows with mingw-w64 (posix threads, for std::thread and std::jthread).
# The libraries come from scripts/windows-deps.sh: pass its prefix as -DKB_WINDOWS_DEPS=<prefix>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KB_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KB_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KB_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KB_MINGW_HOST}-windres)

# The toolchain file is read again for every check CMake compiles; the environment carries the
# prefix into those.
if(KB_WINDOWS_DEPS)
  set(ENV{KB_WINDOWS_DEPS} "${KB_WINDOWS_DEPS}")
else()
  set(KB_WINDOWS_DEPS "$ENV{KB_WINDOWS_DEPS}")
endif()
if(NOT KB_WINDOWS_DEPS OR NOT EXISTS "${KB_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries at '${KB_WINDOWS_DEPS}': run scripts/windows-deps.sh and pass its prefix as -DKB_WINDOWS_DEPS")
endif()

set(CMAKE_FIND_ROOT_PATH "${KB_WINDOWS_DEPS}" /usr/${KB_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the prefix's pkg-config files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KB_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# Every library static, the compiler's runtime and winpthread too: the programs run under Wine
# and on a bare Windows without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC 12's static libstdc++ defines std::type_info::operator== in more than one of its objects
# under C++23; the definitions are the same, so the linker may keep the first.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--allow-multiple-definition")
