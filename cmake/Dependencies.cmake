# Every third-party library, found once here and exposed as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
# ICU: Unicode casing, word boundaries and white space of the mapping language's string methods.
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Boost 1.81 REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RDKAFKA IMPORTED_TARGET rdkafka)
find_package(roaring CONFIG QUIET)
pkg_check_modules(LIBDEFLATE IMPORTED_TARGET libdeflate)
pkg_check_modules(BROTLI IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(PUGIXML IMPORTED_TARGET pugixml)
pkg_check_modules(SIMDJSON IMPORTED_TARGET simdjson)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Tar and zip archives of the stream processor's archive and unarchive processors.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

find_library(SNAPPY_LIBRARY snappy REQUIRED)
add_library(vt_snappy INTERFACE)
target_link_libraries(vt_snappy INTERFACE ${SNAPPY_LIBRARY})
find_library(BZ2_LIBRARY bz2)
# Time zones of the system tz database (the stream processor's named zones).
find_package(date CONFIG REQUIRED)
# libjq, the peer the stream processor's JSON benchmarks compare with.
find_library(JQ_LIBRARY jq)
