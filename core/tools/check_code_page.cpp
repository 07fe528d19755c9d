// Configure-time check of the code page setting for archive entry names: exits
// 0 when ICU has a converter of that name, else prints why not and exits 1.
#include <unicode/ucnv.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::puts("usage: check_code_page <name>");
    return 1;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter *converter = ucnv_open(argv[1], &status);
  if (U_FAILURE(status)) {
    std::printf("ICU has no converter named '%s' (%s)", argv[1], u_errorName(status));
    return 1;
  }
  ucnv_close(converter);
  return 0;
}
