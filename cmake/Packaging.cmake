# The Debian package lockhost, built by cpack (DEB) from a tree configured with
# LOCK_PACKAGE=ON: `cpack --config build/CPackConfig.cmake` writes
# build/package/lockhost_<version>_<arch>.deb. It holds what a plain
# `cmake --install` puts into /usr without the component devel (headers, CMake
# and pkg-config files, link names), and the files below that only the package
# has (component deb, left out of a plain install).

# Version: 1.0.0 on a commit tagged v1.0.0, 1.0.0+git<N>.<hash> N commits after
# it. Before the first tag, <project version>~git<commits>.<hash>: "~" sorts
# before the release, so that the tagged 1.0.0 is still newer than every
# snapshot before it, and each later snapshot newer than the one before.
if(NOT LOCK_INSTALL_RUNTIME_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}/lockhost")
    message(FATAL_ERROR "LOCK_PACKAGE: the libraries would go to ${LOCK_INSTALL_RUNTIME_LIBDIR}, not lockhost's private folder")
endif()

function(lock_package_git out)
    execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
    if(NOT result EQUAL 0)
        set(value "")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()
lock_package_git(lock_describe describe --tags --long --match "v[0-9]*" --abbrev=7)
lock_package_git(lock_commit rev-parse --short=7 HEAD)
if(lock_describe MATCHES "^v([0-9][0-9A-Za-z.+~]*)-([0-9]+)-g([0-9a-f]+)$")
    if(CMAKE_MATCH_2 EQUAL 0)
        set(LOCK_PACKAGE_VERSION ${CMAKE_MATCH_1})
    else()
        set(LOCK_PACKAGE_VERSION ${CMAKE_MATCH_1}+git${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
    endif()
elseif(lock_commit)
    lock_package_git(lock_count rev-list --count HEAD)
    set(LOCK_PACKAGE_VERSION ${PROJECT_VERSION}~git${lock_count}.${lock_commit})
else()
    # A tree without git history: the project's version alone.
    set(LOCK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(lock_commit unknown)
endif()
# A new commit or tag configures the tree again, so the version follows.
lock_package_git(lock_git_files rev-parse --path-format=absolute --git-path HEAD --git-path logs/HEAD
    --git-path packed-refs --git-path refs/tags)
string(REPLACE "\n" ";" lock_git_files "${lock_git_files}")
foreach(file IN LISTS lock_git_files)
    if(EXISTS "${file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
endforeach()
message(STATUS "lockhost package version ${LOCK_PACKAGE_VERSION}")

execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE LOCK_PACKAGE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0 OR LOCK_PACKAGE_ARCH STREQUAL "")
    message(FATAL_ERROR "LOCK_PACKAGE: dpkg-architecture names no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

set(LOCK_PACKAGE_MAINTAINER "liblock maintainers <maintainers@users.noreply.c-seed-d31635a1.example>")

# Dependencies that dpkg-shlibdeps cannot see: adduser for the maintainer
# scripts, and in the arm64 build knxd-tools for libeibclient, which that build
# takes from an unpacked copy that belongs to no installed package. Qt plugins
# are loaded at run time, so the Qt SQL SQLite plugin that --audit loads is named
# here too.
set(LOCK_PACKAGE_DEPENDS_BY_HAND adduser libqt6sql6-sqlite)
if(LOCK_ARM64_EXTRA_ROOT)
    list(APPEND LOCK_PACKAGE_DEPENDS_BY_HAND knxd-tools)
endif()

# The changelog's entry carries the version and the commit's date, so the same
# commit builds the same file. A version without a Debian revision makes the
# package native, whose changelog Debian names changelog.gz.
lock_package_git(LOCK_PACKAGE_DATE log -1 --format=%aD)
if(LOCK_PACKAGE_DATE STREQUAL "")
    set(LOCK_PACKAGE_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
set(LOCK_PACKAGE_COMMIT ${lock_commit})
set(lock_package_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${lock_package_out}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/lockhost.1 ${lock_package_out}/lockhost.1 COPYONLY)
foreach(file IN ITEMS changelog lockhost.1)
    execute_process(COMMAND gzip -9nf ${lock_package_out}/${file} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip -9n ${lock_package_out}/${file} failed")
    endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${lock_package_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME lockhost COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${lock_package_out}/lockhost.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
# The conffiles: the bundled example as the unit's installation, and a note on
# it (JSON has no comments).
install(FILES ${PROJECT_SOURCE_DIR}/examples/installation.json
    DESTINATION /etc/lockhost COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc-README
    DESTINATION /etc/lockhost RENAME README COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lockhost)
set(CPACK_PACKAGE_VERSION ${LOCK_PACKAGE_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT "${LOCK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interlocks of a KNX installation, on the bus through knxd")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "lockhost runs liblock's lock engine on an installation file: when an item
that protects others changes (a wind alarm, a window contact, a service
switch), it sets the items it protects (raises the blinds, switches the
heating off), on a KNX bus through knxd or on an MQTT broker.
.
The package holds the program with liblock and its host libraries as private
libraries, a hardened systemd unit that runs it as the system user lockhost
(not enabled at install), the example installation in /etc/lockhost and the
documentation.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOCK_PACKAGE_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${LOCK_PACKAGE_DEPENDS_BY_HAND}")
if(LOCK_ARM64_EXTRA_ROOT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${LOCK_ARM64_EXTRA_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# /etc/lockhost is an absolute folder: the staging install runs with DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
# dpkg-shlibdeps reads the package database of the package's architecture.
set(LOCK_PACKAGE_PROJECT_CONFIG ${lock_package_out}/CPackProjectConfig.cmake)
file(WRITE ${LOCK_PACKAGE_PROJECT_CONFIG} "set(ENV{DEB_HOST_ARCH} ${LOCK_PACKAGE_ARCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${LOCK_PACKAGE_PROJECT_CONFIG})
include(CPack)
