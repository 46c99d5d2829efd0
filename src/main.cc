// Placeholder entry point; the launcher fills this in.
int main() { return 0; }
