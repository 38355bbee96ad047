# The desktop program quorvane-monitor: entry, window, web view, packed page and bridge.
# Included from alert-monitor-gui/CMakeLists.txt.

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The folder whose files are packed into the program and served as the page: prepared by
# scripts/page-assets.mjs (page files, chart library, DOMPurify, flags) when node and the npm packages
# are present, otherwise the page folder as it is.
find_program(NODE_EXECUTABLE node)
set(PAGE_ASSET_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/page-assets.mjs)
if(NODE_EXECUTABLE AND EXISTS ${PAGE_ASSET_SCRIPT} AND EXISTS ${PROJECT_SOURCE_DIR}/node_modules/flag-icons)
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
  message(WARNING "node or the npm page packages are missing (run scripts/install-deps.sh): "
                  "packing alert-monitor-gui/page without the chart library and flags")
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
target_link_libraries(quorvane-monitor PRIVATE alert_monitor_app PkgConfig::WEBKIT Threads::Threads)
if(QUORVANE_TEST_BUILD)
  target_compile_definitions(quorvane-monitor PRIVATE QUORVANE_TEST_BUILD=1)
endif()
