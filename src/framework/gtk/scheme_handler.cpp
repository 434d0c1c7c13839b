#include "framework/gtk/scheme_handler.hpp"

#include <cstring>
#include <string>

#include "framework/gtk/application.hpp"

namespace tessaline::framework::gtk {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
}

void delete_asset_bytes(gpointer bytes) { delete static_cast<std::string*>(bytes); }

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const ApplicationContext*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !starts_with(uri, kOrigin) || !context.serve_asset) {
        finish_not_found(request, "asset not found");
        return;
    }
    // The path as written, without query or fragment; decoding is the asset table's job.
    std::string path = std::string(uri).substr(std::strlen(kOrigin) - 1);
    // With neither '?' nor '#' present, find_first_of returns npos and the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    auto asset = context.serve_asset(path);
    if (!asset) {
        finish_not_found(request, asset.error().c_str());
        return;
    }
    // The bytes move to the heap so GBytes can wrap them without a copy; delete_asset_bytes frees
    // the string when the last reference to the GBytes goes, which can be after serve returns.
    auto* bytes = new std::string(std::move(asset->bytes));
    g_autoptr(GBytes) data_bytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(), delete_asset_bytes, bytes);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(data_bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data_bytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
    // rfind with position 0 is a prefix test, so "text/html; charset=utf-8" also receives the
    // policy.
    if (!context.page_policy.empty() && asset->media_type.rfind("text/html", 0) == 0) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", context.page_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const ApplicationContext& app_context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    // WebKit keeps this pointer with no destroy function. The const_cast exists only because the
    // handler data is a gpointer: serve only reads the context.
    webkit_web_context_register_uri_scheme(web_context, "app", serve, const_cast<ApplicationContext*>(&app_context), nullptr);
}

}  // namespace tessaline::framework::gtk
