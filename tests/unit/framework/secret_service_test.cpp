// Runs against the real Secret Service of a private session bus (see with_keyring.sh), or against a
// bus address where nothing listens.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <libsecret/secret.h>

#include "captured_stderr.hpp"
#include "framework/gtk/secret_service.hpp"
#include "sign_in/credential_store.hpp"

namespace tessaline::sign_in {
namespace {

// The test expects the store to tag its items with this id as xdg:schema, so items_under counts
// only what this test's store wrote.
constexpr const char* kAppId = "com.kestrova.tessaline.test";

// A null value gives a get or delete call with only the key; a pointer to an empty string still
// sets a value.
commands::Invocation call(const std::string& key, const std::string* value = nullptr) {
    commands::Invocation invocation;
    invocation.set("key", key);
    if (value) invocation.set("value", *value);
    return invocation;
}

// Folds a result into one string so each expectation is one EXPECT_EQ, and an unexpected failure
// shows its message in the mismatch instead of dereferencing an empty reply.
std::string reply_of(const Result<commands::Reply>& result) { return result ? result->text : "error: " + result.error(); }

using testing::stderr_of;

// The items of the test schema, as another keyring client would list them.
int items_under(const std::string& key) {
    // The table holds borrowed pointers with no free functions, so key must outlive it; it is
    // released right after the search.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(kAppId));
    GError* error = nullptr;
    // Searches the default service synchronously with SECRET_SEARCH_ALL, so every matching item
    // counts and not just the first; on failure it returns -1, which no expected count equals.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    int count = static_cast<int>(g_list_length(items));
    // Unreferences each item object, then frees the list.
    g_list_free_full(items, g_object_unref);
    return count;
}

TEST(SecretService, RoundTripOverwriteDeleteAndMissingKeys) {
    framework::gtk::install_secret_service(kAppId, "Tessaline test");
    // 8 KiB of a record with quotes, line breaks, non-ASCII text and a NUL in the middle.
    const std::string unit = "ya29.\xC3\xA9\"\\\n";
    std::string record = R"({"provider":"gmail","access_token":")";
    while (record.size() + unit.size() + 5 <= 8192) record += unit;
    // The length argument keeps the embedded NUL, which building from the plain literal would stop
    // at.
    record += std::string("\0tail", 5);
    record.append(8192 - record.size(), 'a');
    const std::string second = R"({"provider":"gmail","password":"app pass"})";
    const std::string other = R"({"provider":"office365"})";

    // Everything written to stderr during these calls is captured, so the checks below can prove
    // no token, password or key reached the log.
    std::string log = stderr_of([&] {
        // A key never stored reads as JSON null, and deleting it is not an error.
        EXPECT_EQ(reply_of(secure_store_get(call("auth:never-stored"))), "null");
        EXPECT_EQ(reply_of(secure_store_delete(call("auth:never-stored"))), "null");

        EXPECT_EQ(reply_of(secure_store_set(call("auth:gmail", &record))), "null");
        EXPECT_EQ(reply_of(secure_store_set(call("auth:office365", &other))), "null");
        // The reply is the JSON encoding of the record, so quotes, line breaks and the NUL must
        // survive the keyring byte for byte.
        EXPECT_EQ(reply_of(secure_store_get(call("auth:gmail"))), Json(record).dump());

        EXPECT_EQ(reply_of(secure_store_set(call("auth:gmail", &second))), "null");
        EXPECT_EQ(reply_of(secure_store_get(call("auth:gmail"))), Json(second).dump());
        EXPECT_EQ(items_under("auth:gmail"), 1) << "an overwrite must replace the item, not add one";

        EXPECT_EQ(reply_of(secure_store_delete(call("auth:gmail"))), "null");
        EXPECT_EQ(reply_of(secure_store_get(call("auth:gmail"))), "null");
        EXPECT_EQ(items_under("auth:gmail"), 0);
        EXPECT_EQ(reply_of(secure_store_get(call("auth:office365"))), Json(other).dump());
        EXPECT_EQ(reply_of(secure_store_delete(call("auth:office365"))), "null");
    });
    EXPECT_EQ(log.find("ya29"), std::string::npos) << log;
    EXPECT_EQ(log.find("app pass"), std::string::npos) << log;
    EXPECT_EQ(log.find("auth:"), std::string::npos) << log;
}

TEST(SecretService, EmptyValueIsARecordNotAMissingOne) {
    framework::gtk::install_secret_service(kAppId, "Tessaline test");
    const std::string empty;
    EXPECT_EQ(reply_of(secure_store_set(call("auth:imap", &empty))), "null");
    // An empty value comes back as the JSON empty string, not null, so a stored empty record is
    // told apart from a missing one.
    EXPECT_EQ(reply_of(secure_store_get(call("auth:imap"))), "\"\"");
    EXPECT_EQ(reply_of(secure_store_delete(call("auth:imap"))), "null");
}

// Run with a session bus address where nothing listens.
TEST(NoSecretService, EveryOperationFailsWithAClearText) {
    // Installing succeeds even with nothing on the bus; the failures show only when an operation
    // runs.
    framework::gtk::install_secret_service(kAppId, "Tessaline test");
    const std::string value = "secret-value";
    std::string log = stderr_of([&] {
        auto got = secure_store_get(call("auth:gmail"));
        ASSERT_FALSE(got);
        // Only the start of the error is fixed; the text after the prefix is left free.
        EXPECT_EQ(got.error().rfind("Failed to read from the credential store: ", 0), 0u) << got.error();
        auto set = secure_store_set(call("auth:gmail", &value));
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().rfind("Failed to write to the credential store: ", 0), 0u) << set.error();
        // The value must stay out of the error text as well as out of the log.
        EXPECT_EQ(set.error().find(value), std::string::npos);
        auto removed = secure_store_delete(call("auth:gmail"));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().rfind("Failed to delete from the credential store: ", 0), 0u) << removed.error();
    });
    EXPECT_EQ(log.find(value), std::string::npos) << log;
}

TEST(NoSecretService, WithoutAnInstalledStoreTheCommandsSaySo) {
    // With no store installed, the get command fails with this exact text.
    framework::install_secret_store(nullptr);
    auto got = secure_store_get(call("auth:gmail"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The credential store is not available: no Secret Service was set up");
}

}  // namespace
}  // namespace tessaline::sign_in
