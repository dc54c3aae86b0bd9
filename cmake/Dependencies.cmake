# The libraries the installer builds on; shared by the main project and the fuzz targets.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(pugixml REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

set(VELMORA_LIBRARIES
  CURL::libcurl OpenSSL::Crypto LibArchive::LibArchive pugixml::pugixml
  nlohmann_json::nlohmann_json ZLIB::ZLIB Threads::Threads)
