#pragma once
// The page's saved sign-ins in the desktop's credential store: one secret text per key.
#include "common/result.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::sign_in {

// {key} -> the stored text, or null when the key has none.
Result<commands::Reply> secure_store_get(const commands::Invocation& invocation);

// {key, value} -> null once stored, replacing what was there.
Result<commands::Reply> secure_store_set(const commands::Invocation& invocation);

// {key} -> null; a key without a record is no failure.
Result<commands::Reply> secure_store_delete(const commands::Invocation& invocation);

}  // namespace tessaline::sign_in
