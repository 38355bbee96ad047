# The desktop program quorvane-monitor: entry, window, web view, packed page and bridge.
# Included from alert-monitor-gui/CMakeLists.txt.

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The folder whose files are packed into the program and served as the page: prepared by
# scripts/page-assets.mjs (page files, chart library, DOMPurify, flags) from the npm packages. Without node
# or those packages the configure step stops, since the page would have no charts and broken flags; a
# builder who wants such a page anyway (the page folder packed as it is) says so with
# -DQUORVANE_ALLOW_BARE_PAGE=ON.
option(QUORVANE_ALLOW_BARE_PAGE "Pack the page without the chart library, DOMPurify and the flags when the npm packages are missing" OFF)
find_program(NODE_EXECUTABLE node)
set(PAGE_ASSET_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/page-assets.mjs)
set(PAGE_NPM_PACKAGES lightweight-charts dompurify flag-icons)
set(PAGE_NPM_MISSING)
foreach(package ${PAGE_NPM_PACKAGES})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/${package}/package.json)
    list(APPEND PAGE_NPM_MISSING ${package})
  endif()
endforeach()
if(NOT NODE_EXECUTABLE OR NOT EXISTS "${NODE_EXECUTABLE}" OR PAGE_NPM_MISSING)
  if(NOT NODE_EXECUTABLE OR NOT EXISTS "${NODE_EXECUTABLE}")
    set(PAGE_NPM_PROBLEM "node is not installed")
  else()
    list(JOIN PAGE_NPM_MISSING ", " PAGE_NPM_PROBLEM)
    set(PAGE_NPM_PROBLEM "the npm page packages are missing (${PAGE_NPM_PROBLEM})")
  endif()
  if(NOT QUORVANE_ALLOW_BARE_PAGE)
    message(FATAL_ERROR "${PAGE_NPM_PROBLEM}: run scripts/install-deps.sh (or \"npm ci\" in "
                        "${PROJECT_SOURCE_DIR}). To pack the page without the chart library, DOMPurify and "
                        "the flags anyway, configure with -DQUORVANE_ALLOW_BARE_PAGE=ON.")
  endif()
endif()
if(NODE_EXECUTABLE AND EXISTS "${NODE_EXECUTABLE}" AND EXISTS ${PAGE_ASSET_SCRIPT} AND NOT PAGE_NPM_MISSING)
  set(QUORVANE_PAGE_ASSET_DIR ${CMAKE_CURRENT_BINARY_DIR}/page_assets)
  set(PAGE_ASSET_STAMP ${CMAKE_CURRENT_BINARY_DIR}/page_assets.stamp)
  file(GLOB PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/*)
  add_custom_command(
    OUTPUT ${PAGE_ASSET_STAMP}
    COMMAND ${NODE_EXECUTABLE} ${PAGE_ASSET_SCRIPT} ${QUORVANE_PAGE_ASSET_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${PAGE_ASSET_STAMP}
    DEPENDS ${PAGE_ASSET_SCRIPT} ${PAGE_SOURCES} ${PROJECT_SOURCE_DIR}/package-lock.json
    COMMENT "Preparing the page assets"
    VERBATIM)
  add_custom_target(page_assets DEPENDS ${PAGE_ASSET_STAMP})
else()
  message(WARNING "${PAGE_NPM_PROBLEM} (run scripts/install-deps.sh): QUORVANE_ALLOW_BARE_PAGE is on, "
                  "packing alert-monitor-gui/page without the chart library, DOMPurify and the flags")
  set(QUORVANE_PAGE_ASSET_DIR ${CMAKE_CURRENT_SOURCE_DIR}/page)
endif()

# Build tool: writes the resource manifest of the asset folder and the content security policy
# (with the hashes of the page's inline scripts).
add_executable(page_bundle_gen ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/page_bundle_gen.cpp)
target_link_libraries(page_bundle_gen PRIVATE PkgConfig::GIO)

set(PAGE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/page_bundle)
set(PAGE_MANIFEST ${PAGE_GEN_DIR}/page.gresource.xml)
set(PAGE_CSP_HEADER ${PAGE_GEN_DIR}/page_csp.hpp)
set(PAGE_RESOURCES_C ${PAGE_GEN_DIR}/page_resources.c)

# Runs on every build (the folder may be filled by another build step); outputs change only when
# the assets do.
add_custom_target(page_manifest
  COMMAND page_bundle_gen ${QUORVANE_PAGE_ASSET_DIR} ${PAGE_MANIFEST} ${PAGE_CSP_HEADER}
  BYPRODUCTS ${PAGE_MANIFEST} ${PAGE_CSP_HEADER}
  COMMENT "Listing the page assets"
  VERBATIM)
if(TARGET page_assets)
  add_dependencies(page_manifest page_assets)
endif()

add_custom_command(
  OUTPUT ${PAGE_RESOURCES_C}
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${QUORVANE_PAGE_ASSET_DIR} --generate-source
          --target=${PAGE_RESOURCES_C} --dependency-file=${PAGE_GEN_DIR}/page_resources.d ${PAGE_MANIFEST}
  DEPENDS ${PAGE_MANIFEST} page_manifest
  DEPFILE ${PAGE_GEN_DIR}/page_resources.d
  COMMENT "Packing the page assets"
  VERBATIM)

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/*.cpp)
list(REMOVE_ITEM SHELL_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/shell/page_bundle_gen.cpp)

add_executable(quorvane-monitor ${CMAKE_CURRENT_SOURCE_DIR}/app/main.cpp ${SHELL_SOURCES} ${PAGE_RESOURCES_C})
add_dependencies(quorvane-monitor page_manifest)
target_include_directories(quorvane-monitor PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/shell ${PAGE_GEN_DIR})
# WebKit's and GTK's libraries ahead of the back end's: the loader looks every symbol it binds at start-up
# (WebKit's and GTK's own, later those of the GL libraries WebKit opens) up in the libraries in this order,
# and hardly any of them lives in the back end's libraries.
target_link_libraries(quorvane-monitor PRIVATE PkgConfig::WEBKIT alert_monitor_app Threads::Threads)
if(QUORVANE_TEST_BUILD)
  target_compile_definitions(quorvane-monitor PRIVATE QUORVANE_TEST_BUILD=1)
endif()

# The configure step refuses a build without node or the npm page packages unless told otherwise.
if(QUORVANE_BUILD_TESTS)
  add_test(NAME configure_without_npm_packages
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/configure_without_npm_packages
            -DGENERATOR=${CMAKE_GENERATOR}
            -P ${PROJECT_SOURCE_DIR}/tests/build/configure_without_npm_packages.cmake)
  set_tests_properties(configure_without_npm_packages PROPERTIES TIMEOUT 300)
endif()
