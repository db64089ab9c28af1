# The Windows build's outside libraries: static builds from Debian's sources that
# scripts/windows-deps.sh puts in the prefix the toolchain file searches
# (cmake/mingw-w64-x86_64.cmake). The names are those of the Linux build.
find_package(PkgConfig REQUIRED)

function(velmora_require_pkg target module)
  pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "Missing library '${module}' in ${VELMORA_WINDOWS_DEPS}: run scripts/windows-deps.sh")
  endif()
endfunction()

velmora_require_pkg(PLIST libplist-2.0)
velmora_require_pkg(SQLITE3 sqlite3)
velmora_require_pkg(XXHASH libxxhash)
velmora_require_pkg(LIBCRYPTO libcrypto)
velmora_require_pkg(LIBSSL libssl)
velmora_require_pkg(LIBCURL libcurl)
velmora_require_pkg(HTTPLIB cpp-httplib)

find_package(nlohmann_json 3.10 QUIET)
find_package(GTest QUIET)
if(NOT nlohmann_json_FOUND OR NOT GTest_FOUND)
  message(FATAL_ERROR "Missing nlohmann_json or GoogleTest in ${VELMORA_WINDOWS_DEPS}: run scripts/windows-deps.sh")
endif()
find_package(Threads REQUIRED)
