# The application context: config/app.conf.json and the page's files become a generated source
# of the host library (configuration text, brotli-compressed assets, script hashes, window icon).
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

if(CMAKE_CROSSCOMPILING)
  # The build tool runs on the build machine: a native build of the same target, made by
  # scripts/windows-build.sh, hands it over. No window on this system (its web view's SDK is
  # not built here).
  if(NOT KB_EMBED_CONTEXT_TOOL OR NOT EXISTS "${KB_EMBED_CONTEXT_TOOL}")
    message(FATAL_ERROR "A cross-build needs -DKB_EMBED_CONTEXT_TOOL=<native kb_embed_context>")
  endif()
  add_executable(kb_embed_context IMPORTED)
  set_target_properties(kb_embed_context PROPERTIES IMPORTED_LOCATION "${KB_EMBED_CONTEXT_TOOL}")
else()
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

  add_executable(kb_embed_context
    ${CMAKE_SOURCE_DIR}/cmake/embed_context.cpp
    ${CMAKE_SOURCE_DIR}/src/framework/app_config.cpp
    ${CMAKE_SOURCE_DIR}/src/framework/embedded_assets.cpp)
  # A build tool: it runs during the build, outside the sanitizer settings of the tests.
  set_target_properties(kb_embed_context PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")
  target_include_directories(kb_embed_context PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kb_embed_context PRIVATE
    nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::BROTLI PkgConfig::GDK_PIXBUF)
endif()

# The page is built by Vite into ui/dist (after npm ci whenever the lock file changed).
set(KB_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(KB_UI_STAMP ${CMAKE_BINARY_DIR}/ui-build.stamp)
set(KB_UI_NPM_STAMP ${KB_UI_DIR}/node_modules/.package-lock.json)
file(GLOB_RECURSE KB_UI_SOURCES CONFIGURE_DEPENDS
  ${KB_UI_DIR}/src/* ${KB_UI_DIR}/public/*)
add_custom_command(
  OUTPUT ${KB_UI_NPM_STAMP}
  COMMAND npm --prefix ${KB_UI_DIR} ci --no-audit --no-fund --loglevel=error
  DEPENDS ${KB_UI_DIR}/package-lock.json ${KB_UI_DIR}/package.json
  COMMENT "Installing the page's packages"
  VERBATIM)
add_custom_command(
  OUTPUT ${KB_UI_STAMP}
  COMMAND npm --prefix ${KB_UI_DIR} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${KB_UI_STAMP}
  DEPENDS ${KB_UI_NPM_STAMP} ${KB_UI_SOURCES} ${KB_UI_DIR}/index.html ${KB_UI_DIR}/vite.config.ts
          ${KB_UI_DIR}/tsconfig.json
  COMMENT "Building the page"
  VERBATIM)

set(KB_APP_CONFIG ${CMAKE_SOURCE_DIR}/config/app.conf.json)
file(GLOB_RECURSE KB_APP_CONTEXT_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/*)
list(APPEND KB_APP_CONTEXT_INPUTS ${KB_UI_STAMP})
set(KB_APP_CONTEXT_SOURCE ${CMAKE_BINARY_DIR}/generated/app_context_data.cpp)
add_custom_command(
  OUTPUT ${KB_APP_CONTEXT_SOURCE}
  COMMAND kb_embed_context ${KB_APP_CONFIG} ${KB_APP_CONTEXT_SOURCE}
  DEPENDS kb_embed_context ${KB_APP_CONTEXT_INPUTS}
  COMMENT "Embedding the application configuration and the page"
  VERBATIM)
list(APPEND KB_GENERATED_SOURCES ${KB_APP_CONTEXT_SOURCE})
if(CMAKE_CROSSCOMPILING)
  list(APPEND KB_GENERATED_LIBRARIES PkgConfig::BROTLI)
else()
  list(APPEND KB_GENERATED_LIBRARIES PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::BROTLI)
endif()
