// The constants that the page's build puts in (build/settings.js); the tests define the same values globally.
/* global __CASTWELL_DEVELOPMENT__, __CASTWELL_PRODUCT_NAME__, __CASTWELL_PHOTOSHOP_DOWNLOAD_URL__, __CASTWELL_BUILTIN_CATALOG__ */
// True in a development build: the page's own wiring faults throw there.
export const developmentBuild = __CASTWELL_DEVELOPMENT__;
export const productName = __CASTWELL_PRODUCT_NAME__;
export const photoshopDownloadUrl = __CASTWELL_PHOTOSHOP_DOWNLOAD_URL__;
export const builtinCatalog = __CASTWELL_BUILTIN_CATALOG__;
