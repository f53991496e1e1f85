// Descriptors handed out by open(): which transaction and entry each belongs to (descriptors.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

namespace txfs {

class Transaction;

struct Identity;

// `known` is the identity of what fd holds when the caller has it already; `written`: fd reads or
// writes a staged file's content, so closeDescriptor may keep it for the commit.
void registerDescriptor(int fd, const std::shared_ptr<Transaction>& tx, const std::string& physical, bool own,
                        const Identity* known = nullptr, bool written = false);
void forgetDescriptors(Transaction* tx);

}  // namespace txfs
