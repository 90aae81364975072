#!/usr/bin/env bash
# Builds the host's libraries for 64-bit Windows (mingw-w64, posix threads) from Debian's own
# source packages, as static libraries, into a cache outside the clone that is keyed on this
# script's content: only a new machine, or a change of this script, pays for the build.
# zlib comes from Debian's mingw package. Prints the prefix on its last line.
#
# Usage: scripts/windows-deps.sh            (KB_WINDOWS_DEPS_CACHE overrides the cache folder)
set -euo pipefail
cd "$(dirname "$0")/.."
script="$PWD/scripts/windows-deps.sh"
key=$(sha256sum "$script" | cut -c1-16)
cache="${KB_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelbloom/windows-deps}"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

host=x86_64-w64-mingw32
jobs=$(nproc)
log() { echo "windows-deps: $*" >&2; }

# ---- tools and source packages -----------------------------------------------------------
packages=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
          dpkg-dev cmake ninja-build make perl autoconf automake libtool pkg-config
          nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libgmock-dev)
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
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

cc="$host-gcc-posix"
cxx="$host-g++-posix"
work="$cache/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib" "$prefix/lib/pkgconfig"

# Unpacks a Debian source package (with Debian's patches) and prints its folder.
unpack() {
  local name="$1"
  (cd "$work" && apt-get source -qq --download-only "$name" >/dev/null &&
   dpkg-source -x --skip-debianization ./"$name"_*.dsc "$name-src" >/dev/null 2>&1) || { log "could not unpack $name"; exit 1; }
  echo "$work/$name-src"
}

cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
             -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host"
             -DBUILD_SHARED_LIBS=OFF)
autotools_cross=(--host="$host" --prefix="$prefix" --disable-shared --enable-static)
export CC="$cc" CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib" STRIP="$host-strip"

# ---- bzip2: its few sources compiled straight ------------------------------------------------
log "bzip2"
src=$(unpack bzip2)
(cd "$src" && for f in blocksort huffman crctable randtable compress decompress bzlib; do
   "$cc" -O2 -c "$f.c" -o "$f.o"; done && "$host-ar" rcs "$prefix/lib/libbz2.a" ./*.o && cp bzlib.h "$prefix/include/")

# ---- xz (liblzma) ----------------------------------------------------------------------------
log "xz-utils"
src=$(unpack xz-utils)
(cd "$src" && ./configure -q "${autotools_cross[@]}" --disable-xz --disable-xzdec --disable-lzmadec \
   --disable-lzmainfo --disable-scripts --disable-doc --disable-nls >/dev/null &&
 make -s -j"$jobs" -C src/liblzma >/dev/null && make -s -C src/liblzma install >/dev/null)

# ---- zstd ------------------------------------------------------------------------------------
log "libzstd"
src=$(unpack libzstd)
cmake -S "$src/build/cmake" -B "$work/zstd-build" "${cmake_cross[@]}" -DZSTD_BUILD_PROGRAMS=OFF \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF >/dev/null
cmake --build "$work/zstd-build" -j "$jobs" >/dev/null && cmake --install "$work/zstd-build" >/dev/null

# ---- brotli ----------------------------------------------------------------------------------
log "brotli"
src=$(unpack brotli)
cmake -S "$src" -B "$work/brotli-build" "${cmake_cross[@]}" -DBROTLI_DISABLE_TESTS=ON >/dev/null
cmake --build "$work/brotli-build" -j "$jobs" >/dev/null && cmake --install "$work/brotli-build" >/dev/null
# Brotli installs shared and "-static" archives side by side; keep one static name.
for lib in common dec enc; do
  [ -f "$prefix/lib/libbrotli$lib-static.a" ] && cp "$prefix/lib/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
done
rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll

# ---- OpenSSL (libcrypto and libssl) ----------------------------------------------------------
log "openssl"
src=$(unpack openssl)
(cd "$src" && unset CC CXX AR RANLIB && ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$prefix" \
   --libdir=lib no-shared no-tests no-module no-legacy >/dev/null &&
 sed -i "s/^CC=\$(CROSS_COMPILE)gcc$/CC=\$(CROSS_COMPILE)gcc-posix/; s/^CXX=\$(CROSS_COMPILE)g++$/CXX=\$(CROSS_COMPILE)g++-posix/" Makefile &&
 make -s -j"$jobs" build_libs >/dev/null && make -s install_dev >/dev/null)

# ---- libidn2 ---------------------------------------------------------------------------------
log "libidn2"
src=$(unpack libidn2)
(cd "$src" && ./configure -q "${autotools_cross[@]}" --with-included-unistring --disable-doc --disable-nls \
   --without-libiconv-prefix --disable-valgrind-tests --disable-code-coverage >/dev/null &&
 make -s -j"$jobs" -C gl >/dev/null && make -s -j"$jobs" -C unistring >/dev/null &&
 make -s -j"$jobs" -C lib >/dev/null && make -s -C lib install >/dev/null)

# ---- curl, over OpenSSL as on Linux (the same root set and the same error texts) ------------
log "curl"
src=$(unpack curl)
(cd "$src" && CPPFLAGS="-I$prefix/include -DLZMA_API_STATIC" LDFLAGS="-L$prefix/lib" \
   LIBS="-lbrotlidec -lbrotlicommon -lcrypt32 -lws2_32 -lbcrypt" \
   ./configure -q "${autotools_cross[@]}" --with-openssl="$prefix" --with-zlib --with-brotli="$prefix" \
   --with-zstd="$prefix" --with-libidn2="$prefix" --without-libpsl --without-nghttp2 --without-libssh2 \
   --without-librtmp --disable-ldap --disable-ldaps --disable-manual --disable-docs --disable-dict \
   --disable-gopher --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
   --disable-telnet --disable-tftp --without-ca-bundle --without-ca-path >/dev/null &&
 make -s -j"$jobs" -C lib >/dev/null && make -s -C lib install >/dev/null && make -s -C include install >/dev/null &&
 install -m644 libcurl.pc "$prefix/lib/pkgconfig/")

# ---- ICU common library, with its case mapping; no locale data is needed for it -------------
log "icu (common)"
src=$(unpack icu)
icu="$src/source"
mkdir -p "$work/icu-build"
(cd "$icu/common" && ls ./*.cpp | sed 's|^\./||' | xargs -P "$jobs" -I{} \
   "$cxx" -O2 -std=c++17 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= \
   -I. -c {} -o "$work/icu-build/{}.o")
"$cxx" -O2 -std=c++17 -DU_STATIC_IMPLEMENTATION -DU_COMMON_IMPLEMENTATION -I"$icu/common" -c "$icu/stubdata/stubdata.cpp" -o "$work/icu-build/stubdata.o"
"$host-ar" rcs "$prefix/lib/libicuuc.a" "$work"/icu-build/*.o
mkdir -p "$prefix/include/unicode" && cp "$icu"/common/unicode/*.h "$prefix/include/unicode/"

# ---- headers-only libraries and the test framework ------------------------------------------
log "nlohmann-json, cpp-httplib, googletest"
cp -r /usr/include/nlohmann "$prefix/include/"
cp /usr/include/httplib.h "$prefix/include/"
cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_cross[@]}" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/gtest-build" -j "$jobs" >/dev/null && cmake --install "$work/gtest-build" >/dev/null

rm -rf "$work"
touch "$prefix/.complete"
# Builds of earlier versions of this script are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
log "built into $prefix"
echo "$prefix"
