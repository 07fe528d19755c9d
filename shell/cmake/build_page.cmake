# Runs the page's build (vite) into OUT_DIR. Called by the build as `cmake -P` with -DUI_DIR, -DOUT_DIR, -DSTAMP and
# the settings shared with the page (-DPRODUCT_NAME, -DPHOTOSHOP_DOWNLOAD_URL, -DDOWNLOAD_HOST and the two package
# digests). Stops the build with a clear message when node or the page's build tools are missing, or when the page's
# build fails.
find_program(NODE node)
find_program(NPM npm)
if(NOT NODE OR NOT NPM)
  message(FATAL_ERROR "The page cannot be built: node and npm are missing. Run scripts/install-deps.")
endif()
set(vite "${UI_DIR}/node_modules/vite/bin/vite.js")
if(NOT EXISTS "${vite}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${UI_DIR}/node_modules/.package-lock.json")
  message(STATUS "Installing the page's build tools (npm ci in ${UI_DIR})")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${vite}")
    message(FATAL_ERROR "The page cannot be built: 'npm ci' in ${UI_DIR} failed. Run scripts/install-deps.")
  endif()
endif()
file(REMOVE "${STAMP}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "CASTWELL_PRODUCT_NAME=${PRODUCT_NAME}"
          "CASTWELL_PHOTOSHOP_DOWNLOAD_URL=${PHOTOSHOP_DOWNLOAD_URL}" "CASTWELL_DOWNLOAD_HOST=${DOWNLOAD_HOST}"
          "CASTWELL_SKETCHUP_PANORAMA_SHA256=${SKETCHUP_PANORAMA_SHA256}"
          "CASTWELL_MAX_PANORAMA_SHA256=${MAX_PANORAMA_SHA256}"
          "${NODE}" "${vite}" build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The page's build (vite, in ${UI_DIR}) failed: the program cannot embed its page.")
endif()
file(TOUCH "${STAMP}")
