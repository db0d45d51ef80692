# The Windows build's libraries, cross-built with mingw-w64 from the Debian source packages of
# the releases the Linux build links (the versions of the -dev packages installed here), into
# one cache per set of versions. Sourced by scripts/build-win.sh; the text of this file is part
# of the cache key, so a change of a recipe builds the libraries again.
#
# Each recipe runs in the unpacked source tree with:
#   HOST     the target triplet (x86_64-w64-mingw32)
#   PREFIX   where the libraries and headers go
#   JOBS     parallel jobs
#   TOOLCHAIN the CMake toolchain file of the project

# name of the source package : the -dev package whose installed version is built
WIN_DEPS=(
  sqlite3:libsqlite3-dev
  openssl:libssl-dev
  curl:libcurl4-openssl-dev
  jansson:libjansson-dev
  libuv1:libuv1-dev
  googletest:libgtest-dev
)

win_cmake_lib() {
  # A static CMake library build and install; extra options follow.
  cmake -S . -B _win -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build _win -j "$JOBS"
  cmake --install _win
}

build_sqlite3() {
  # The amalgamation is generated on the build machine (it needs tclsh), then compiled for
  # Windows with the options of Debian's own build (debian/rules), so both platforms run the
  # same SQLite.
  mkdir -p _host && (cd _host && ../configure --disable-shared >/dev/null && make sqlite3.c sqlite3.h)
  local flags
  flags=$(sed -n '/^export CFLAGS/,/^$/p' debian/rules | grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[0-9]*\)\?' | tr '\n' ' ')
  # shellcheck disable=SC2086
  "$HOST-gcc-posix" -O2 -fno-strict-aliasing $flags -c _host/sqlite3.c -o _host/sqlite3.o
  "$HOST-ar" rcs "$PREFIX/lib/libsqlite3.a" _host/sqlite3.o
  cp _host/sqlite3.h sqlite3ext.h "$PREFIX/include/" 2>/dev/null || cp _host/sqlite3.h "$PREFIX/include/"
  local version
  version=$(cat VERSION)
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
}

build_openssl() {
  # Static libraries only (the session's TLS layer); no programs or tests.
  ./Configure mingw64 --cross-compile-prefix="$HOST-" no-shared no-tests \
    --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl"
  make -j "$JOBS" build_libs
  make install_dev
}

build_curl() {
  # HTTPS through Windows' own TLS (Schannel) and the Windows certificate store: no OpenSSL
  # here. Only HTTP(S), no compression or name libraries the engine does not use.
  win_cmake_lib -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_jansson() {
  win_cmake_lib -DJANSSON_BUILD_DOCS=OFF -DJANSSON_WITHOUT_TESTS=ON -DJANSSON_EXAMPLES=OFF
}

build_libuv1() {
  win_cmake_lib -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
  # libuv always builds its DLL too; the engine links the static library under the plain name.
  rm -f "$PREFIX"/lib/libuv.dll.a "$PREFIX"/bin/libuv.dll
  sed -e 's/-luv\b/-luv_a/' "$PREFIX/lib/pkgconfig/libuv-static.pc" >"$PREFIX/lib/pkgconfig/libuv.pc"
}

build_googletest() {
  win_cmake_lib -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}
