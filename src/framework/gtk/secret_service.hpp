#pragma once
// The desktop session's Secret Service (libsecret) as the host's secret store.
#include <memory>
#include <string>

#include "framework/secret_store.hpp"

namespace tessaline::framework::gtk {

// One item per key in the default collection, marked with the application's identifier; the label
// shown in keyring managers is "<product>: <key>".
std::shared_ptr<SecretStore> make_secret_service_store(const std::string& application_id, const std::string& product_name);

// Makes the Secret Service the store that secret_store() answers with.
void install_secret_service(const std::string& application_id, const std::string& product_name);

}  // namespace tessaline::framework::gtk
