// Loads the libraries it is linked with and then only waits: cost_bench.sh links it with the
// recorder's, for the part of the recorder's private memory that its own code does not decide.
#include <unistd.h>

int main() { return pause(); }
