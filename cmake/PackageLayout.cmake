# The install folders of the lockhost Debian package: the program in /usr/bin,
# liblock and the host stand-ins as lockhost's private libraries in
# /usr/lib/<triplet>/lockhost (their generic names stay out of the system's
# library path, beside a device's real host libraries), the documentation in
# /usr/share/doc/lockhost. lockhost's install run path follows, so it points at
# that folder, relative to /usr/bin.
# The folders are the package's, so they override what the cache held (a build
# folder configured before without LOCK_PACKAGE included).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "LOCK_PACKAGE: install prefix /usr, not ${CMAKE_INSTALL_PREFIX}")
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    message(FATAL_ERROR "LOCK_PACKAGE needs the compiler's multiarch triplet (CMAKE_LIBRARY_ARCHITECTURE)")
endif()
set(LOCK_INSTALL_RUNTIME_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/lockhost)
set(CMAKE_INSTALL_DOCDIR share/doc/lockhost CACHE PATH "Documentation, as Debian names it" FORCE)
