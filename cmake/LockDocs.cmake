# The API reference: target docs runs Doxygen (Debian's doxygen) over the
# installed headers of liblock and the public headers of the host libraries.
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
    message(STATUS "doxygen not found: no docs target")
    return()
endif()

# liblock's installed headers (LockInstall lists them).
set(LOCK_DOCS_HEADERS ${LOCK_PUBLIC_HEADERS})
set(LOCK_DOCS_INCLUDE_PATHS ${PROJECT_SOURCE_DIR}/server/lock/lock ${PROJECT_SOURCE_DIR}/server/utility)
# Every header of a host library is public.
foreach(folder IN ITEMS host/clock host/logs host/database host/http host/configservice host/knx
        host/mqtt)
    list(APPEND LOCK_DOCS_HEADERS ${PROJECT_SOURCE_DIR}/${folder})
    list(APPEND LOCK_DOCS_INCLUDE_PATHS ${PROJECT_SOURCE_DIR}/${folder})
endforeach()

string(REPLACE ";" " " LOCK_DOCS_INPUT "${LOCK_DOCS_HEADERS}")
string(REPLACE ";" " " LOCK_DOCS_INCLUDE_PATHS "${LOCK_DOCS_INCLUDE_PATHS}")
set(LOCK_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${LOCK_DOCS_OUTPUT}
    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "API reference in ${LOCK_DOCS_OUTPUT}/html"
    VERBATIM)
