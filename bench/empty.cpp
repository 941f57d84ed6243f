// The empty program: the start-up and exit of a static MinGW executable and
// nothing else. The benchmark uses it as the main application that the
// updater starts (mirn.exe), so that the launched program costs next to
// nothing, and as the reference for start-up time and memory.
int main() { return 0; }
