// The commit's crash points exist only in the engine's test build (txfs_testhooks, compiled with
// VELLIS_TXFS_TEST_HOOKS); in the shipped build they are no code at all.
// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace txfs {

// crashPoint() dies at the n-th point when VELLIS_TXFS_CRASH_AT=n is set, or stops the process
// there (SIGSTOP) when VELLIS_TXFS_STOP_AT=n is; heldPoint(), no crash point, stops it with
// VELLIS_TXFS_STOP_AT=held once a commit holds the commit lock and has passed its last check.
#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint();
void heldPoint();
#else
#define crashPoint() static_cast<void>(0)
#define heldPoint() static_cast<void>(0)
#endif

}  // namespace txfs
