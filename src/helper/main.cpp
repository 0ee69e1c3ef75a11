#include "velko/ProgramSetup.hpp"

int main() {
    velko::configureFromEnvironment();
    return 0;
}
