#pragma once
// The application context the shell runs with: built from the compiled-in configuration and the embedded page.

#include "castwell/app/startup.hpp"

namespace castwell::app {

// Builds the embedded front-end value now (on the calling, main thread) and returns the builder that the
// configuration thread runs to make the context from it.
ContextBuilder program_context_builder();

}  // namespace castwell::app
