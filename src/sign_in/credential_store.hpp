#pragma once
// The page's saved sign-ins in the desktop's credential store: one secret text per key.
#include "common/result.hpp"
#include "shell/arguments.hpp"
#include "shell/reply.hpp"

namespace tessaline::sign_in {

// {key} -> the stored text, or null when the key has none.
Result<shell::Reply> secure_store_get(const shell::Invocation& invocation);

// {key, value} -> null once stored, replacing what was there.
Result<shell::Reply> secure_store_set(const shell::Invocation& invocation);

// {key} -> null; a key without a record is no failure.
Result<shell::Reply> secure_store_delete(const shell::Invocation& invocation);

}  // namespace tessaline::sign_in
