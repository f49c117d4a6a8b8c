// The mavex executable: hands the command line to the start-up.
int main(int, char**) { return 1; }
