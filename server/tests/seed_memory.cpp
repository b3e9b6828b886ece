// lumenary-seed-memory DATA_DIR EMAIL [HISTORY]: puts the labelled history (or
// another file in its format) into a data directory as the memory of the
// account with that email, creating the account when needed. For the browser
// end-to-end tests, which have no import to run yet. Prints the user id.
#include <iostream>

#include "base/ids.h"
#include "rules_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: lumenary-seed-memory DATA_DIR EMAIL [HISTORY]\n";
    return 2;
  }
  try {
    lumenary::server::initCrypto();
    const std::filesystem::path data_dir = argv[1];
    lumenary::server::Store store(data_dir);
    const auto user = store.findOrCreateUser(argv[2], 0);
    const auto history = lumenary::testing::loadLabelledHistory(
        argc == 4 ? std::filesystem::path(argv[3]) : lumenary::testing::labelledHistoryPath());
    lumenary::testing::insertMemory(data_dir, user.id, history.sessions);
    std::cout << user.id << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "lumenary-seed-memory: " << e.what() << "\n";
    return 1;
  }
}
