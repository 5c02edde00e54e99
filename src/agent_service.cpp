// Entry point: the start-up sequence and the job loop.
int main() { return 0; }
