# The CPU engine: Unicorn 2.1 or later (2.0's store path is about 24x slower).
# The system's own Unicorn when it is recent enough, otherwise the copy that
# scripts/install-deps unpacks from Debian 13's packages into the build tree,
# linked statically: the programs need no LD_LIBRARY_PATH, and a process
# starts in about 10 ms instead of 25 (the shared library's relocations).
# Defines the target Unicorn::unicorn.
set(UNICORN_MIN_VERSION 2.1)
set(UNICORN_ROOT "${CMAKE_BINARY_DIR}/deps/unicorn" CACHE PATH
    "Unicorn unpacked by scripts/install-deps (used when the system's is older than ${UNICORN_MIN_VERSION})")

pkg_check_modules(UNICORN_SYSTEM QUIET IMPORTED_TARGET unicorn>=${UNICORN_MIN_VERSION})
add_library(Unicorn::unicorn INTERFACE IMPORTED)
if(UNICORN_SYSTEM_FOUND)
  target_link_libraries(Unicorn::unicorn INTERFACE PkgConfig::UNICORN_SYSTEM)
  set(unicorn_version ${UNICORN_SYSTEM_VERSION})
  set(unicorn_where "${UNICORN_SYSTEM_LINK_LIBRARIES} (the system's)")
else()
  find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h
            PATHS ${UNICORN_ROOT}/usr/include NO_DEFAULT_PATH)
  # The sanitizer build takes the shared library: AddressSanitizer reads
  # Unicorn's stack switching inside a static link as stack overflows.
  if(S3C2440_SANITIZE)
    set(unicorn_names unicorn)
  else()
    set(unicorn_names libunicorn.a unicorn)
  endif()
  find_library(UNICORN_LIBRARY NAMES ${unicorn_names}
               PATHS ${UNICORN_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} ${UNICORN_ROOT}/usr/lib
               NO_DEFAULT_PATH)
  if(NOT UNICORN_INCLUDE_DIR OR NOT UNICORN_LIBRARY)
    message(FATAL_ERROR
      "Unicorn ${UNICORN_MIN_VERSION} or later not found: the system's is older "
      "and ${UNICORN_ROOT} holds no copy. Run: scripts/install-deps ${CMAKE_BINARY_DIR}")
  endif()
  file(STRINGS ${UNICORN_INCLUDE_DIR}/unicorn/unicorn.h api REGEX "^#define UC_API_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" unicorn_version "${api}")
  if(unicorn_version VERSION_LESS UNICORN_MIN_VERSION)
    message(FATAL_ERROR "${UNICORN_ROOT} holds Unicorn ${unicorn_version}; "
                        "${UNICORN_MIN_VERSION} or later is needed. Remove it and run scripts/install-deps")
  endif()
  # -isystem ahead of /usr/include, where an older system Unicorn's headers may be.
  target_include_directories(Unicorn::unicorn SYSTEM BEFORE INTERFACE ${UNICORN_INCLUDE_DIR})
  target_link_libraries(Unicorn::unicorn INTERFACE ${UNICORN_LIBRARY} Threads::Threads m)
  set(unicorn_where ${UNICORN_LIBRARY})
endif()

# On the terminal the first time and whenever it changes; in CMake's log always.
set(unicorn_line "Unicorn ${unicorn_version}: ${unicorn_where}")
if(NOT unicorn_line STREQUAL UNICORN_REPORTED)
  message(NOTICE "-- ${unicorn_line}")
  set(UNICORN_REPORTED "${unicorn_line}" CACHE INTERNAL "")
else()
  message(STATUS "${unicorn_line}")
endif()
