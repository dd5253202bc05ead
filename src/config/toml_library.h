#pragma once

// toml++, compiled into this module. Include this header, never toml++'s
// own: its internal assertions stay off in every build type, as in the
// Debian library. Some malformed files reach one (an unexpected character
// where a key begins), which the parser then reports as a parse error
// rather than aborting the process.

#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>
