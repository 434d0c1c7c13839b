#pragma once
// The engine's small text helpers, one header per concept under text/: strings and UTF-8, HTML,
// Base64, dates. This header brings them all.
#include "text/base64.hpp"
#include "text/dates.hpp"
#include "text/html.hpp"
#include "text/strings.hpp"
