/*
 * Implements the SecretStore interface with libsecret's synchronous password calls. Each key maps
 * to one item, found through a schema named after the application identifier with a single string
 * attribute "key". Attributes builds the lookup table for one key, and get, set and remove each
 * pair it with the shared schema and turn any GError into a failed Result.
 * make_secret_service_store creates the store and install_secret_service hands it to
 * install_secret_store.
 */
#include "framework/gtk/secret_service.hpp"

#include <libsecret/secret.h>

namespace tessaline::framework::gtk {

namespace {

constexpr const char* kKeyAttribute = "key";

// The message is copied before the error is cleared; the fallback covers a null error, as when
// storing returns FALSE without one.
std::string take_error(GError*& error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// The attributes that find the item of one key; the schema adds the application's identifier.
class Attributes {
public:
    // The table has no destroy functions, so it neither copies nor frees: its value points into
    // `key`, which stays valid because each Attributes lives only inside the call that received
    // that key.
    explicit Attributes(const std::string& key) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>(kKeyAttribute), const_cast<char*>(key.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

class SecretServiceStore final : public SecretStore {
public:
    SecretServiceStore(std::string application_id, std::string product_name)
        : schema_name_(std::move(application_id)), product_(std::move(product_name)) {
        // schema_.name points into this object's own schema_name_, so the store must stay where it
        // was built and never be copied or moved.
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list that libsecret reads.
        schema_.attributes[1] = {nullptr, static_cast<SecretSchemaAttributeType>(0)};
    }

    Result<std::optional<std::string>> get(const std::string& key) override {
        Attributes attributes(key);
        GError* error = nullptr;
        // The binary lookup returns the secret as raw bytes with a length, so values holding NUL
        // bytes or non-UTF-8 data come back unchanged.
        SecretValue* value = secret_password_lookupv_binary_sync(&schema_, attributes.get(), nullptr, &error);
        if (error) return fail("Failed to read from the credential store: " + take_error(error, "unknown error"));
        // No error and no value means there is no item for this key: an empty optional, not a
        // failure.
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The bytes belong to the SecretValue, so they are copied before it is unreferenced.
        std::optional<std::string> secret(std::in_place, bytes, length);
        secret_value_unref(value);
        return secret;
    }

    Result<void> set(const std::string& key, const std::string& value) override {
        Attributes attributes(key);
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        // A product named "Notes" and a key "token" give the label "Notes: token".
        std::string label = product_ + ": " + key;
        GError* error = nullptr;
        gboolean stored = secret_password_storev_binary_sync(&schema_, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                             nullptr, &error);
        secret_value_unref(secret);
        // Either a FALSE result or a set error counts as failure; the fallback text covers FALSE
        // with no error.
        if (!stored || error) {
            return fail("Failed to write to the credential store: " + take_error(error, "the item was not stored"));
        }
        return {};
    }

    Result<void> remove(const std::string& key) override {
        Attributes attributes(key);
        GError* error = nullptr;
        // FALSE without an error only means there was nothing to remove.
        secret_password_clearv_sync(&schema_, attributes.get(), nullptr, &error);
        if (error) return fail("Failed to delete from the credential store: " + take_error(error, "unknown error"));
        return {};
    }

private:
    std::string schema_name_;
    std::string product_;
    SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store(const std::string& application_id, const std::string& product_name) {
    return std::make_shared<SecretServiceStore>(application_id, product_name);
}

void install_secret_service(const std::string& application_id, const std::string& product_name) {
    install_secret_store(make_secret_service_store(application_id, product_name));
}

}  // namespace tessaline::framework::gtk
