# Every dependency is a Debian package; nothing is fetched at build time.
find_package(Threads REQUIRED)
# Asio, Beast and Boost.System are header-only in 1.81: the header target is all we need,
# so no compiled Boost library package is required.
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Images for thumbnails, and FFmpeg for the frame of a video thumbnail.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
# giflib ships no pkg-config file.
find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)
add_library(qb_giflib INTERFACE)
target_include_directories(qb_giflib INTERFACE ${GIF_INCLUDE_DIR})
target_link_libraries(qb_giflib INTERFACE ${GIF_LIBRARY})
# NFKD normalisation of typed recovery phrases.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# QUIC: ngtcp2 0.12 with its GnuTLS crypto backend.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
# The window host: Brotli for the page's compressed assets, the system opener's calls over
# D-Bus with GIO; the window is GTK 3 with WebKitGTK 4.1 (only qb_host_gtk links it).
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_program(NPM_PROGRAM npm REQUIRED)
# secp256k1 keys and BIP-340 Schnorr signatures of the Nostr events.
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
# The UPnP gateway client of the port mapping.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
