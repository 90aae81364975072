#!/usr/bin/env bash
# Builds the host's libraries for 64-bit Windows (mingw-w64, posix threads) from Debian's own
# source packages, as static libraries, into a cache outside the clone that is keyed on this
# script's content: only a new machine, or a change of this script, pays for the build.
# zlib comes from Debian's mingw package. Prints the prefix on its last line.
#
# The libraries build side by side, each into its own log in the work folder; curl waits for the
# libraries it links. One make job server spans them all, so the whole build runs at most
# KB_WINDOWS_DEPS_JOBS compile jobs at a time however many libraries are under way.
#
# Usage: scripts/windows-deps.sh     KB_WINDOWS_DEPS_CACHE: the cache folder
#                                    KB_WINDOWS_DEPS_JOBS: compile jobs at a time (default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
script="$PWD/scripts/windows-deps.sh"
key=$(sha256sum "$script" | cut -c1-16)
cache="${KB_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelbloom/windows-deps}"
prefix="$cache/$key"
work="$cache/work-$key"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"
cxx="$host-g++-posix"
log() { echo "windows-deps: $*" >&2; }

# ---- one library each; the job server's make runs these as `windows-deps.sh step <name>` -----

cmake_cross=(-G "Unix Makefiles" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc"
             -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host"
             -DBUILD_SHARED_LIBS=OFF)
autotools_cross=(--host="$host" --prefix="$prefix" --disable-shared --enable-static)

# Unpacks a downloaded Debian source package with Debian's patches and prints its folder.
unpack() {
  local name="$1"
  (cd "$work" && dpkg-source -x ./"$name"_*.dsc "$name-src" >/dev/null) || { log "could not unpack $name"; exit 1; }
  echo "$work/$name-src"
}

# A make or CMake build without -j takes its jobs from the job server.
step_bzip2() {
  local src
  src=$(unpack bzip2)
  (cd "$src" && for f in blocksort huffman crctable randtable compress decompress bzlib; do
     "$cc" -O2 -c "$f.c" -o "$f.o"; done && "$host-ar" rcs "$prefix/lib/libbz2.a" ./*.o && cp bzlib.h "$prefix/include/")
}

step_xz() {
  local src
  src=$(unpack xz-utils)
  cd "$src"
  ./configure "${autotools_cross[@]}" --disable-xz --disable-xzdec --disable-lzmadec \
    --disable-lzmainfo --disable-scripts --disable-doc --disable-nls
  make -C src/liblzma
  make -C src/liblzma install
}

step_zstd() {
  local src
  src=$(unpack libzstd)
  cmake -S "$src/build/cmake" -B "$work/zstd-build" "${cmake_cross[@]}" -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF
  cmake --build "$work/zstd-build"
  cmake --install "$work/zstd-build"
}

step_brotli() {
  local src lib
  src=$(unpack brotli)
  cmake -S "$src" -B "$work/brotli-build" "${cmake_cross[@]}" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$work/brotli-build"
  cmake --install "$work/brotli-build"
  # Brotli installs shared and "-static" archives side by side; keep one static name.
  for lib in common dec enc; do
    if [ -f "$prefix/lib/libbrotli$lib-static.a" ]; then
      cp "$prefix/lib/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
    fi
  done
  rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll
  # Its pkg-config files would name the shared libraries' import archives; the static names stand.
  sed -i 's/-static\b//g' "$prefix"/lib/pkgconfig/libbrotli*.pc
}

step_openssl() {
  local src
  src=$(unpack openssl)
  cd "$src"
  env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$prefix" \
    --libdir=lib no-shared no-tests no-module no-legacy
  sed -i "s/^CC=\$(CROSS_COMPILE)gcc$/CC=\$(CROSS_COMPILE)gcc-posix/; s/^CXX=\$(CROSS_COMPILE)g++$/CXX=\$(CROSS_COMPILE)g++-posix/" Makefile
  make build_libs
  make install_dev
}

step_idn2() {
  local src
  src=$(unpack libidn2)
  cd "$src"
  ./configure "${autotools_cross[@]}" --with-included-unistring --disable-doc --disable-nls \
    --without-libiconv-prefix --disable-valgrind-tests --disable-code-coverage
  # libidn2's own copy of libunistring before the library that needs it.
  make -C gl
  make -C unistring
  make -C lib
  make -C lib install
  install -m644 libidn2.pc "$prefix/lib/pkgconfig/"
}

# curl over OpenSSL as on Linux: the same root set and the same error texts.
step_curl() {
  local src
  src=$(unpack curl)
  cd "$src"
  CPPFLAGS="-I$prefix/include -DLZMA_API_STATIC -DIDN2_STATIC" LDFLAGS="-L$prefix/lib" \
  LIBS="-lbrotlidec -lbrotlicommon -lcrypt32 -lws2_32 -lbcrypt" \
  ./configure "${autotools_cross[@]}" --with-openssl="$prefix" --with-zlib --with-brotli="$prefix" \
    --with-zstd="$prefix" --with-libidn2="$prefix" --without-libpsl --without-nghttp2 --without-libssh2 \
    --without-librtmp --disable-ldap --disable-ldaps --disable-manual --disable-docs --disable-dict \
    --disable-gopher --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
    --disable-telnet --disable-tftp --without-ca-bundle --without-ca-path
  make -C lib
  make -C lib install
  make -C include install
  install -m644 libcurl.pc "$prefix/lib/pkgconfig/"
}

# ICU's common library with its case mapping; no locale data is needed for it.
step_icu() {
  local src version
  src=$(unpack icu)
  mkdir -p "$work/icu-build"
  cat >"$work/icu-build/Makefile" <<EOF
common := $src/source/common
objects := \$(patsubst %.cpp,%.o,\$(notdir \$(wildcard \$(common)/*.cpp))) stubdata.o
flags := -O2 -std=c++17 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= -I\$(common)
libicuuc.a: \$(objects)
	$host-ar rcs \$@ \$^
%.o: \$(common)/%.cpp
	$cxx \$(flags) -c \$< -o \$@
stubdata.o: $src/source/stubdata/stubdata.cpp
	$cxx \$(flags) -c \$< -o \$@
EOF
  make -C "$work/icu-build"
  cp "$work/icu-build/libicuuc.a" "$prefix/lib/"
  mkdir -p "$prefix/include/unicode" && cp "$src"/source/common/unicode/*.h "$prefix/include/unicode/"
  version=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' "$src/source/common/unicode/uvernum.h")
  cat >"$prefix/lib/pkgconfig/icu-uc.pc" <<EOF
prefix=$prefix
Name: icu-uc
Description: ICU's common library, static, without locale data
Version: $version
Cflags: -I\${prefix}/include -DU_STATIC_IMPLEMENTATION
Libs: -L\${prefix}/lib -licuuc
EOF
}

# cpp-httplib from its source package: Debian's own header is the split form over a shared library.
step_httplib() {
  local src version
  src=$(unpack cpp-httplib)
  cp "$src/httplib.h" "$prefix/include/"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: cpp-httplib, header-only, over OpenSSL, zlib and brotli
Version: $version
Requires: openssl libbrotlienc libbrotlidec libbrotlicommon
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT
Libs: -lz -lws2_32 -lcrypt32
EOF
}

step_json() {
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake" && cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

step_googletest() {
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_cross[@]}" -Dgtest_disable_pthreads=OFF
  cmake --build "$work/gtest-build"
  cmake --install "$work/gtest-build"
}

if [ "${1:-}" = step ]; then
  set -x
  export CC="$cc" CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib" STRIP="$host-strip"
  # Only the prefix's pkg-config files, never the build machine's.
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig" PKG_CONFIG_PATH=""
  "step_$2"
  exit 0
fi

# ---- the whole build ---------------------------------------------------------------------------
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
jobs="${KB_WINDOWS_DEPS_JOBS:-$(nproc)}"

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
          dpkg-dev cmake make perl pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev wine wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# apt-get source needs the source lists of the machine's own Debian mirror.
# Only the main archive: the security mirror here serves no sources.
src_list=/etc/apt/sources.list.d/kestrelbloom-deb-src.sources
[ -f /etc/apt/sources.list.d/debian.sources ] || { log "no /etc/apt/sources.list.d/debian.sources to take the mirror from"; exit 1; }
wanted=$(awk 'BEGIN{RS=""; ORS="\n\n"} !/debian-security/ {sub(/Types: deb\n/, "Types: deb-src\n"); print}' /etc/apt/sources.list.d/debian.sources)
need_update=0
if [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$wanted" ]; then
  printf '%s\n' "$wanted" | $sudo tee "$src_list" >/dev/null
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  $sudo apt-get update -qq >&2
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
fi

rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib" "$prefix/lib/pkgconfig"
start=$(date +%s)
log "downloading the source packages"
(cd "$work" && apt-get source -qq --download-only bzip2 xz-utils libzstd brotli openssl libidn2 curl icu cpp-httplib >/dev/null)

# One make over the steps: its job server hands the compile jobs out across the libraries.
cat >"$work/steps.mk" <<EOF
# The longest chain first: OpenSSL, then curl after it.
libraries := openssl idn2 icu brotli zstd xz googletest bzip2 httplib json curl
all: \$(libraries)
curl: openssl brotli zstd idn2
\$(libraries):
	@echo "windows-deps: \$@" >&2
	+@start=\$\$(date +%s); bash "$script" step \$@ >"$work/\$@.log" 2>&1 || { \\
	  echo "windows-deps: \$@ failed; the end of $work/\$@.log:" >&2; tail -n 40 "$work/\$@.log" >&2; exit 1; }; \\
	  echo "windows-deps: \$@ built in \$\$(( \$\$(date +%s) - start )) s" >&2
.PHONY: all \$(libraries)
EOF
make -s -j"$jobs" -f "$work/steps.mk"

rm -rf "$work"
touch "$prefix/.complete"
# Builds of earlier versions of this script are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
log "built into $prefix in $(( $(date +%s) - start )) s with $jobs jobs"
echo "$prefix"
