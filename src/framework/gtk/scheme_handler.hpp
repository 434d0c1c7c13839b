#pragma once
// The app:// scheme: the page's files come from the asset table, never from the disk or the network.
#include <webkit2/webkit2.h>

#include "framework/context.hpp"

namespace tessaline::framework::gtk {

// Registers app:// as a secure, CORS-enabled scheme of `web_context`, answered from the assets of
// `app_context`, which must outlive the web context.
void register_app_scheme(WebKitWebContext* web_context, const ApplicationContext& app_context);

}  // namespace tessaline::framework::gtk
