// Opening files in a transaction, and following links as the view sees them (opening.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

class Transaction;
struct Resolved;

// Where the symbolic link the view resolved at `link` points, as a normalised view path.
bool linkTarget(const Transaction& tx, const std::string& link, const Resolved& r, std::string& out);

}  // namespace txfs
