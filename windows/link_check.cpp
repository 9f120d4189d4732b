// The program that links every object of the system's libraries (see
// src/CMakeLists.txt); it only has to exist, so it does nothing when run.

int main() { return 0; }
