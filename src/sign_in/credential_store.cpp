/*
 * Forwards the page's get, set and delete of secret texts to the desktop secret store, failing
 * with one fixed message when no store is available. Each store error text is passed on unchanged,
 * and a lookup keeps a store failure apart from a key without a value.
 */
#include "sign_in/credential_store.hpp"

#include "framework/secret_store.hpp"

namespace tessaline::sign_in {

namespace {

// Nothing here logs: keys name services and values hold tokens and passwords.
constexpr const char* kNoStore = "The credential store is not available: no Secret Service was set up";

}  // namespace

Result<commands::Reply> secure_store_get(const commands::Invocation& invocation) {
    auto store = framework::secret_store();
    if (!store) return fail(kNoStore);
    auto value = store->get(invocation.text("key"));
    if (!value) return fail(value.error());
    // The store answered but held no value for the key, which is answered as null rather than as a
    // failure.
    if (!value->has_value()) return commands::Reply::null();
    return commands::Reply(Json(**value));
}

Result<commands::Reply> secure_store_set(const commands::Invocation& invocation) {
    auto store = framework::secret_store();
    if (!store) return fail(kNoStore);
    auto stored = store->set(invocation.text("key"), invocation.text("value"));
    if (!stored) return fail(stored.error());
    return commands::Reply::null();
}

Result<commands::Reply> secure_store_delete(const commands::Invocation& invocation) {
    auto store = framework::secret_store();
    if (!store) return fail(kNoStore);
    auto removed = store->remove(invocation.text("key"));
    if (!removed) return fail(removed.error());
    return commands::Reply::null();
}

}  // namespace tessaline::sign_in
