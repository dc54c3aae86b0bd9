# The libraries the installer builds on; shared by the main project and the fuzz targets.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(pugixml REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(VELMORA_LIBRARIES
  CURL::libcurl OpenSSL::Crypto LibArchive::LibArchive pugixml::pugixml
  nlohmann_json::nlohmann_json ZLIB::ZLIB LibLZMA::LibLZMA Threads::Threads PkgConfig::LIBSYSTEMD)

# ISA-L inflates gzip packages about twice as fast as zlib. Without it, gzip goes
# through libarchive's own gzip filter like bzip2, xz and zstd.
option(VELMORA_ISAL "Inflate gzip packages with ISA-L (libisal)" ON)
if(VELMORA_ISAL)
  find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h REQUIRED)
  find_library(ISAL_LIBRARY isal REQUIRED)
  add_library(velmora_isal INTERFACE)
  target_include_directories(velmora_isal INTERFACE ${ISAL_INCLUDE_DIR})
  target_link_libraries(velmora_isal INTERFACE ${ISAL_LIBRARY})
  target_compile_definitions(velmora_isal INTERFACE VELMORA_ISAL=1)
  list(APPEND VELMORA_LIBRARIES velmora_isal)
endif()
