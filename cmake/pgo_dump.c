// Linked into instrumented (QS_PGO=generate) programs only. The agent leaves through _exit once
// its tasks have stopped, which skips the exit handlers that write the profile counts, so every
// way out through _exit or _Exit writes them first.
extern void __gcov_dump(void);
extern void __real__exit(int status) __attribute__((noreturn));
extern void __real__Exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) __attribute__((noreturn));
void __wrap__Exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}

void __wrap__Exit(int status) {
  __gcov_dump();
  __real__Exit(status);
}
