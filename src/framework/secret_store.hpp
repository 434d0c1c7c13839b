#pragma once
// The desktop's credential store as the host reaches it: one secret text per key.
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tessaline::framework {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret under `key`, or nothing when there is none.
    virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
    // Stores `value` under `key`, replacing what was there.
    virtual Result<void> set(const std::string& key, const std::string& value) = 0;
    // Removes the secret under `key`; a missing key is no failure.
    virtual Result<void> remove(const std::string& key) = 0;
};

// The store the backend installed at start-up; null until then.
std::shared_ptr<SecretStore> secret_store();
void install_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace tessaline::framework
