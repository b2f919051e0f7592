#include "collector/store.h"

namespace tarnwick::collector {

std::unique_ptr<Store> OpenPostgresStore(const std::string&) {
  throw StoreError("PostgreSQL store: not built yet");
}

}  // namespace tarnwick::collector
