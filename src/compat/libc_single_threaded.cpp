// glibc 2.32 added __libc_single_threaded, which the static libstdc++ of the shipped binaries reads
// to skip atomic instructions while a process has one thread. Defined here, hidden, the module's own
// copy satisfies those references, so the binary does not need glibc 2.32 to load. It stays 0 (a
// process that loads a Node-API module has threads), which always takes the atomic path.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is glibc's, which the references expect.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
