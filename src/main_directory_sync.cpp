// korvel-adsync: runs one directory synchronisation by hand.
#include "directory_sync/adsync_program.hpp"

int main(int argc, char** argv) {
    return korvel::run_adsync_program(std::vector<std::string>(argv + 1, argv + argc));
}
