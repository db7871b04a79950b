// The trivial program that the test fixture runs once under Wine before the tests: it
// proves that the toolchain's programs start, and it brings up Wine's background processes.
int main() { return 0; }
