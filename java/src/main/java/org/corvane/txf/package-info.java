// The package's overview, for javadoc.
/**
 * Kernel transactions over files for Java: begin a {@link org.corvane.txf.TxFileTransaction},
 * create, write, rename, copy and delete files and directories inside it, read them back as the
 * transaction sees them, then commit all of it at once or roll all of it back.
 *
 * <p>{@link org.corvane.txf.TxFiles} does the file work with the habits of
 * {@link java.nio.file.Files}, throwing an exception that names the path for every failure;
 * {@link org.corvane.txf.TxFileInputStream} and {@link org.corvane.txf.TxFileOutputStream} read
 * and write files as the transaction sees them; {@link org.corvane.txf.Vellis} offers the
 * {@link java.io.File} habits and the native library's own entry points, and
 * {@link org.corvane.txf.KTM32} its transaction entry points.
 *
 * <p>On Windows the work is done by the kernel's own transactions (KTM and Transactional NTFS);
 * elsewhere by an engine of the library's own with the same guarantees. The native library is
 * found on first use: at the path the system property {@code vellis.library.path} names, else on
 * {@code java.library.path}, else the copy inside the jar is extracted into a private cache
 * folder of the user's ({@code $XDG_CACHE_HOME/vellis/natives}, {@code ~/.cache/vellis/natives},
 * or {@code %LOCALAPPDATA%\vellis\natives}) under a name carrying its SHA-256, checked before it
 * is loaded. When none can be loaded, the {@link java.lang.UnsatisfiedLinkError} lists each place
 * and why it failed, and a later call tries again.
 *
 * <p>What the library does on its own (where it loaded the native library from, closing a stream
 * left open at commit, rolling back a transaction dropped without being closed) is logged through
 * {@link java.lang.System.Logger} under the name {@code org.corvane.txf} at level DEBUG, so that
 * nothing shows by default.
 */
package org.corvane.txf;
