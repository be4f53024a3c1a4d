// An executable that only carries (or lacks) a usage text.
int main() { return 0; }
