// Placeholder; the local receiver is built here.
int main() { return 0; }
