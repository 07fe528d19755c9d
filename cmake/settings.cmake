# Build settings read from config/product.json, overridable at configure time (-DCASTWELL_DOWNLOAD_HOST=...).
foreach(pair "identifier;IDENTIFIER" "productName;PRODUCT_NAME" "downloadHost;DOWNLOAD_HOST"
             "photoshopDownloadUrl;PHOTOSHOP_DOWNLOAD_URL" "updaterPublicKey;UPDATER_PUBLIC_KEY")
  list(GET pair 0 key)
  list(GET pair 1 var)
  string(JSON value GET "${CASTWELL_PRODUCT_JSON}" ${key})
  set(CASTWELL_${var} "${value}" CACHE STRING "Product setting '${key}' (default from config/product.json)")
endforeach()

if(CASTWELL_DOWNLOAD_HOST MATCHES "example\\.invalid")
  message(FATAL_ERROR "CASTWELL_DOWNLOAD_HOST must not contain 'example.invalid': the install command refuses it")
endif()

add_compile_options(-Wall -Wextra)
if(CASTWELL_WERROR)
  add_compile_options(-Werror)
endif()
if(CASTWELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
