// Links every function of roomcast's libraries for make fuzz-coverage's
// report; it is never run.
int main() { return 0; }
