// libcurl is initialised once for the whole test program, as the program's main does.
#include "castwell/testing/http_runtime_env.hpp"
