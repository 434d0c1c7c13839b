#include "framework/gtk/bridge.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/json_parse.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "framework/command.hpp"
#include "framework/gtk/application.hpp"
#include "framework/gtk/window.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins.hpp"
#include "runtime/task.hpp"

namespace tessaline::framework::gtk {
namespace {

// Settles one page call through WebKit's reply object, on the main thread, once. A call that
// nobody settled is rejected when its last holder lets go, so the page never waits forever.
// The reply and its context may only be let go on the main thread, so they are held bare and
// released by a posted job rather than by an owning wrapper on whatever thread drops the call.
class ScriptReply final : public Responder {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        send("0the host dropped this call without an answer");
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        post_to_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    void resolve(std::string json_text) override { send("1" + json_text); }
    void reject(std::string error_text) override { send("0" + error_text); }

private:
    void send(std::string text) {
        if (settled_.exchange(true)) return;
        WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
        JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
        post_to_main([reply, context, text = std::move(text)] {
            {
                g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> settled_{false};
};

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* signal = static_cast<WindowSignal*>(data);
    signal->app->on_script_message(*signal->window, value, reply);
    return TRUE;
}

}  // namespace

std::string random_key() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

void send_event(WebKitWebView* view, const std::string& event, const std::string& payload_text) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
    static constexpr const char* body = "if (window.__TESSALINE_INTERNALS__) window.__TESSALINE_INTERNALS__.__emit(event, payload);";
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// A relay's batch is megabytes: GLib would copy it and check it is UTF-8 a byte at a time (a good
// part of the window's thread during a large folder). Checked here many times faster, the
// variant refers to the text itself.
GVariant* string_variant(std::shared_ptr<const std::string> text) {
    if (!is_valid_utf8(*text) || text->find('\0') != std::string::npos) return g_variant_new_string(lossy_utf8(*text).c_str());
    auto* holder = new std::shared_ptr<const std::string>(std::move(text));
    const std::string& bytes = **holder;
    // a serialised string is its bytes and the terminating NUL, which std::string keeps
    return g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, bytes.c_str(), bytes.size() + 1, TRUE,
        [](gpointer held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }, holder);
}

}  // namespace

void send_events(WebKitWebView* view, std::shared_ptr<const std::string> events_text, std::shared_ptr<Handled> handled) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "events", string_variant(std::move(events_text)));
    static constexpr const char* body = "if (window.__TESSALINE_INTERNALS__) window.__TESSALINE_INTERNALS__.__emitAll(events);";
    // WebKit answers every call, also one whose page has gone, so the hold always ends.
    auto* held = new std::shared_ptr<Handled>(std::move(handled));
    webkit_web_view_call_async_javascript_function(
        view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        delete static_cast<std::shared_ptr<Handled>*>(data);
        },
        held);
}

std::string events_text(const std::vector<EventText>& events) {
    std::size_t size = 2;
    for (const EventText& e : events) size += e.event.size() + e.payload.size() + 8;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const EventText& e : events) {
        if (text.size() > 1) text += ',';
        text += '[';
        append_json_string(text, e.event);
        text += ',';
        text += e.payload;
        text += ']';
    }
    text += ']';
    return text;
}

void connect_bridge(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window->view());
    connect_window_signal(content, "script-message-with-reply-received::ipc", on_ipc_message, WindowSignal{&app, window});
}

void GtkApp::on_script_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    // Only the page we serve ourselves may call the host, and only its main frame: the bridge script
    // (main frame only) signs every call with this run's key, which no other frame can read.
    const gchar* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
    if (!uri || !starts_with(uri, kOrigin)) {
        responder->reject("calls are accepted only from the application's own page");
        return;
    }
    if (!jsc_value_is_string(value)) {
        responder->reject("malformed call");
        return;
    }
    g_autofree char* raw = jsc_value_to_string(value);
    Json message = parse_json_or_discarded(raw);
    if (!message.is_object()) {
        responder->reject("malformed call");
        return;
    }
    auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != bridge_key_) {
        responder->reject("calls are accepted only from the application's own page");
        return;
    }
    auto cmd = message.find("cmd");
    auto bytes = message.find("bytes");
    if (cmd == message.end() || !cmd->is_string() || (bytes != message.end() && !bytes->is_boolean())) {
        responder->reject("malformed call");
        return;
    }
    CommandCall call;
    call.name = cmd->get<std::string>();
    call.bytes_payload = bytes != message.end() && bytes->get<bool>();
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    call.window = get_window(window.label());
    call.app = this;
    call.responder = responder;

    // Whatever a command does, the call settles and the main loop goes on.
    std::string name = call.name;
    try {
        if (auto plugin = split_plugin_key(call.name)) {
            if (context_.check_permission) {
                auto allowed = context_.check_permission(window.label(), call.name, call.args);
                if (!allowed) {
                    responder->reject(allowed.error());
                    return;
                }
            }
            auto result = run_plugin_command(*this, builder_, call.window, plugin->first, plugin->second, call.args, &context_);
            if (result) {
                responder->resolve(result->dump(-1, ' ', false, Json::error_handler_t::replace));
            } else {
                responder->reject(result.error());
            }
            return;
        }
        if (!builder_.command_handler || !builder_.command_handler(std::move(call))) {
            responder->reject("Command " + name + " not found");
        }
    } catch (...) {
        responder->reject(command_failure(name, runtime::describe_exception(std::current_exception())));
    }
}

}  // namespace tessaline::framework::gtk
