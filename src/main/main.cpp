// Entry point (placeholder until the switch parser lands).
int main() { return 0; }
