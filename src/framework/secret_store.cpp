/*
 * Holds the one process-wide secret store behind a mutex. install_secret_store replaces it, and
 * secret_store hands out a shared pointer, so a holder keeps its store alive after a replacement.
 */
#include "framework/secret_store.hpp"

#include <mutex>

namespace tessaline::framework {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<SecretStore> store;
};

Installed& installed() {
    static auto* i = new Installed;
    return *i;
}

}  // namespace

std::shared_ptr<SecretStore> secret_store() {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    return i.store;
}

void install_secret_store(std::shared_ptr<SecretStore> store) {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    i.store = std::move(store);
}

}  // namespace tessaline::framework
