// How the engine says what no call returns: one report, to the sink the library set (txfs.h)
// or to standard error.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "txfs/txfs.h"

namespace txfs {

void report(Level level, const std::string& message);

}  // namespace txfs
