#include "config/app_context.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "config/assets.hpp"
#include "config/window_icons.hpp"
#include "config/permissions.hpp"

namespace tessaline::config {

namespace {

// The page runs only its own scripts and loads only its own styles, fonts and images (data and blob
// images are its own too: pictures it made). The mail frame's document, which the page writes,
// inherits this policy on top of its own stricter one, so inline styles stay allowed for the mail's
// look and remote images for when the user lets a mail load them. A link clicked in the mail frame
// must reach the host's navigation policy, which hands it to the browser and never loads it: web and
// mail addresses pass the frame rule, else the web view drops the click before the host sees it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data: blob: https: http:; connect-src 'self'; media-src 'self' data: blob:; "
    "frame-src 'self' https: http: mailto:; object-src 'none'; base-uri 'none'; form-action 'none'";

constexpr const char* kProductName = "Tessaline";
constexpr const char* kVersion = "1.1.0";
constexpr const char* kIdentifier = "com.kestrova.tessaline";
constexpr const char* kDevServer = "http://localhost:1430/";

framework::WindowSettings splash_window() {
    framework::WindowSettings w;
    w.label = "splashscreen";
    w.url = "splashscreen.html";
    w.title = kProductName;
    w.width = 460;
    w.height = 250;
    w.visible = true;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.shadow = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    return w;
}

framework::WindowSettings main_window() {
    framework::WindowSettings w;
    w.label = "main";
    w.url = "/";
    w.title = kProductName;
    w.width = 1000;
    w.height = 600;
    w.visible = false;
    w.resizable = false;
    w.decorations = false;
    w.transparent = true;
    w.shadow = true;
    return w;
}

framework::SemVer parse_semver(std::string_view text) {
    framework::SemVer version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, error] = std::from_chars(p, end, *parts[i]);
        if (error != std::errc() || next == p) throw std::runtime_error("invalid version: " + std::string(text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') throw std::runtime_error("invalid version: " + std::string(text));
            ++p;
        }
    }
    if (p != end) throw std::runtime_error("invalid version: " + std::string(text));
    return version;
}

framework::DevServer parse_dev_server(const char* address) {
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) throw std::runtime_error("invalid development server address: " + url.error().message());
    return {std::string(url->scheme()), std::string(url->host()), std::stoi(std::string(url->port())), std::string(url->path())};
}

}  // namespace

framework::ApplicationContext build_app_context() {
    framework::ApplicationContext context;
    auto& c = context.configuration;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;
    c.windows = {splash_window(), main_window()};
    c.dev_server = parse_dev_server(kDevServer);
    c.page_folder = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    c.plugins["deep-link"] = Json{{"schemes", Json::array({"kestrova"})}};

    context.package = {kProductName, parse_semver(kVersion), "Kestrova", kProductName, kProductName};
    context.page_policy = kPagePolicy;
    auto icons = window_icon_pngs();
    context.window_icons.assign(icons.begin(), icons.end());
    context.serve_asset = [](std::string_view path) { return serve_asset(embedded_assets(), path); };
    context.check_permission = check_page_permission;
    return context;
}

}  // namespace tessaline::config
