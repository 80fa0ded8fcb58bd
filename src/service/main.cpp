// Entry of tanvo-netguard.
int main() { return 0; }
