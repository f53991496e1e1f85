// Paths as the engine spells them, view and physical alike: absolute, '/'-separated, normalised
// (view.cpp; join in changes.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

// A path's folder ("/" for the root's entries) and its last component.
std::string parentOf(const std::string& path);
// The same into `out`, whose buffer it reuses.
void assignParent(std::string& out, const std::string& path);
std::string leafOf(const std::string& path);
// Whether a view path is valid (view.cpp says what that takes).
bool validPath(const std::string& path);
// The path of `leaf` inside `dir`, for view and physical paths alike.
std::string join(const std::string& dir, const std::string& leaf);

}  // namespace txfs
