// Entry of tanvo-launcher. The launcher's start-up lives in launcher_lib.
int main() { return 0; }
