// The module's functions, each defined (constexpr) beside its body.
#pragma once

#include "module/function.h"

namespace skyrig::entries {

extern const Entry credentials_init;
extern const Entry read_credentials_file;
extern const Entry create_instance;
extern const Entry main;

}  // namespace skyrig::entries
