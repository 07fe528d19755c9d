# Build settings read from config/product.json, overridable at configure time (-DCASTWELL_DOWNLOAD_HOST=...).
foreach(pair "identifier;IDENTIFIER" "productName;PRODUCT_NAME" "downloadHost;DOWNLOAD_HOST"
             "photoshopDownloadUrl;PHOTOSHOP_DOWNLOAD_URL" "updaterPublicKey;UPDATER_PUBLIC_KEY"
             "archiveNameCodePage;ARCHIVE_NAME_CODE_PAGE")
  list(GET pair 0 key)
  list(GET pair 1 var)
  string(JSON value GET "${CASTWELL_PRODUCT_JSON}" ${key})
  set(CASTWELL_${var} "${value}" CACHE STRING "Product setting '${key}' (default from config/product.json)")
endforeach()

# The expected SHA-256 digests of the two packages that the built-in catalog offers for download; they must match
# what the download host serves (see the README).
foreach(pair "sketchupPanoramaSha256;SKETCHUP_PANORAMA_SHA256" "maxPanoramaSha256;MAX_PANORAMA_SHA256")
  list(GET pair 0 key)
  list(GET pair 1 var)
  string(JSON value GET "${CASTWELL_PRODUCT_JSON}" ${key})
  set(CASTWELL_${var} "${value}" CACHE STRING "Product setting '${key}' (default from config/product.json)")
  if(NOT CASTWELL_${var} MATCHES "^[0-9A-F]+$" OR NOT CASTWELL_${var} MATCHES "^................................................................$")
    message(FATAL_ERROR "CASTWELL_${var} ('${CASTWELL_${var}}') is not 64 upper-case hexadecimal digits")
  endif()
endforeach()

# The built-in catalog (config/builtin-catalog.json) is read by the native build and by the page's build. Both fill
# in the digests above; "{host}" stays for the program, which puts the download host in when it reads the text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/config/builtin-catalog.json")
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/config/builtin-catalog.json" CASTWELL_BUILTIN_CATALOG_TEMPLATE)
string(REPLACE "{sketchupPanoramaSha256}" "${CASTWELL_SKETCHUP_PANORAMA_SHA256}" CASTWELL_BUILTIN_CATALOG_TEMPLATE
       "${CASTWELL_BUILTIN_CATALOG_TEMPLATE}")
string(REPLACE "{maxPanoramaSha256}" "${CASTWELL_MAX_PANORAMA_SHA256}" CASTWELL_BUILTIN_CATALOG_TEMPLATE
       "${CASTWELL_BUILTIN_CATALOG_TEMPLATE}")

if(CASTWELL_DOWNLOAD_HOST MATCHES "example\\.invalid")
  message(FATAL_ERROR "CASTWELL_DOWNLOAD_HOST must not contain 'example.invalid': the install command refuses it")
endif()

add_compile_options(-Wall -Wextra)
# lld links the programs (the test programs carry much debug information) several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld CASTWELL_HAVE_LLD)
if(CASTWELL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(CASTWELL_WERROR)
  add_compile_options(-Werror)
endif()
if(CASTWELL_FUZZ)
  # Coverage for libFuzzer in every library the fuzzers reach; the fuzzers themselves link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CASTWELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
