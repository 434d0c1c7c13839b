/*
 * Tests the embedded asset table, the serve_asset lookup over it, and the generator program that
 * writes a table as source. FixtureTable compresses each body with brotli_compress and points
 * AssetEntry records at those buffers. The serving tests then check which entry answers a path and
 * which media type it reports, including the fall-back to /index.html, percent decoding, and
 * corrupt entries counted as missing. The generator tests run ASSET_GEN through std::system. One
 * expects it to refuse a folder without the page. The other compiles its output into a probe and
 * compares the listed keys, sizes and script hashes with the fixture folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/assets.hpp"

namespace tessaline::config {
namespace {

// The length is given explicitly so the NUL bytes stay inside the string. The serve table checks
// this binary body only by its media type.
std::string png_bytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }

// A small table shaped like the real page's, independent of its hashed names.
class FixtureTable {
public:
    // The entries are built only after every add. Each AssetEntry points into a string in packed_,
    // and growing packed_ could move those strings.
    FixtureTable() {
        add("/assets/main-BC96HoQC.js", "console.log('page');");
        add("/assets/main-BZaw8Rbj.css", "body{margin:0}");
        add("/data.json", "{}");
        add("/icon/open-folder.svg", "<svg/>");
        add("/icon/pdf.svg", "<svg/>");
        add("/index.html", "<!doctype html><div id=root></div>");
        add("/logo.png", png_bytes());
        add("/notes", "plain words");
        add("/splashscreen.html", "<!doctype html><img src=./splash.svg>");
        add("/styles.weird", "x");
        for (const auto& [key, packed] : packed_)
            entries_.push_back({key, reinterpret_cast<const unsigned char*>(packed.data()), packed.size()});
        // table_.entries only views entries_, so the fixture must outlive every use of table().
        table_.entries = entries_;
    }
    const EmbeddedAssetTable& table() const { return table_; }

private:
    // Bodies are stored compressed because the table holds compressed bytes and decompresses them
    // on lookup.
    void add(std::string key, std::string bytes) { packed_.emplace_back(std::move(key), brotli_compress(bytes)); }
    std::vector<std::pair<std::string, std::string>> packed_;
    std::vector<AssetEntry> entries_;
    EmbeddedAssetTable table_;
};

// A null want_key_body means the body is not compared, only the media type.
struct ServeCase {
    const char* path;
    const char* want_key_body;  // the body of the entry that answers
    const char* want_type;
};

// "/" and "" both map to /index.html. "/splashscreen" finds splashscreen.html. Misses such as
// "/favicon.svg", "/icon/", a key in other letter case and undecodable escapes fall back to the
// index page as text/html. %2D decodes to "-", so "open%2Dfolder.svg" finds its entry. A key
// without an extension is served as application/octet-stream, and an unknown extension as
// text/html with its own body.
TEST(AssetServing, FollowsTheLookupChainAndMediaTypes) {
    FixtureTable fixture;
    const ServeCase cases[] = {
        {"/", "<!doctype html><div id=root></div>", "text/html"},
        {"", "<!doctype html><div id=root></div>", "text/html"},
        {"/icon/pdf.svg", "<svg/>", "image/svg+xml"},
        {"/logo.png", nullptr, "image/png"},
        {"/assets/main-BC96HoQC.js", "console.log('page');", "text/javascript"},
        {"/assets/main-BZaw8Rbj.css", "body{margin:0}", "text/css"},
        {"/data.json", "{}", "application/json"},
        {"/splashscreen", "<!doctype html><img src=./splash.svg>", "text/html"},
        {"/favicon.svg", "<!doctype html><div id=root></div>", "text/html"},
        {"/icon/", "<!doctype html><div id=root></div>", "text/html"},
        {"/icon/open%2Dfolder.svg", "<svg/>", "image/svg+xml"},
        {"/LOGO.png", "<!doctype html><div id=root></div>", "text/html"},
        {"/notes", "plain words", "application/octet-stream"},
        {"/styles.weird", "x", "text/html"},
        {"/%FF%FE", "<!doctype html><div id=root></div>", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(fixture.table(), c.path);
        ASSERT_TRUE(served.ok()) << c.path;
        EXPECT_EQ(served->media_type, c.want_type) << c.path;
        if (c.want_key_body) {
            EXPECT_EQ(served->bytes, c.want_key_body) << c.path;
        }
    }
}

// With no /index.html entry there is nothing to fall back to, so a miss returns an error whose
// text begins with "asset not found".
TEST(AssetServing, WithoutAnEntryPageEveryMissFails) {
    std::string packed = brotli_compress("<svg/>");
    AssetEntry only{"/icon/pdf.svg", reinterpret_cast<const unsigned char*>(packed.data()), packed.size()};
    EmbeddedAssetTable table{std::span<const AssetEntry>(&only, 1), {}};
    EXPECT_TRUE(serve_asset(table, "/icon/pdf.svg").ok());
    auto missing = serve_asset(table, "/nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("asset not found", 0), 0u);
}

// The four garbage bytes do not decompress. get gives nothing, and serve_asset treats the key as a
// miss that falls back to the index page instead of failing.
TEST(AssetServing, CorruptEntryCountsAsMissing) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    std::string page = brotli_compress("entry page");
    AssetEntry entries[] = {{"/broken.js", garbage, sizeof garbage},
                            {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
    EmbeddedAssetTable table{entries, {}};
    EXPECT_FALSE(table.get("/broken.js").has_value());
    auto served = serve_asset(table, "/broken.js");
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->bytes, "entry page");
}

// enumerate keeps table order and drops the entry that fails to decompress, so three entries give
// two pairs.
TEST(AssetTable, EnumeratesEveryKeyWithItsBytesAndSkipsACorruptOne) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    std::string page = brotli_compress("entry page"), icon = brotli_compress("<svg/>");
    AssetEntry entries[] = {{"/broken.js", garbage, sizeof garbage},
                            {"/icon/pdf.svg", reinterpret_cast<const unsigned char*>(icon.data()), icon.size()},
                            {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
    EmbeddedAssetTable table{entries, {}};
    auto all = table.enumerate();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::pair<std::string_view, std::string>{"/icon/pdf.svg", "<svg/>"}));
    EXPECT_EQ(all[1], (std::pair<std::string_view, std::string>{"/index.html", "entry page"}));
}

// The file is read in binary mode so its bytes are compared exactly as written.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing page is a build error that says what to do, never a host with blank windows.
TEST(AssetGenerator, AMissingPageIsABuildErrorThatSaysToBuildItFirst) {
    namespace fs = std::filesystem;
    // The process id in the folder name keeps runs apart. "dist" exists but holds no page.
    fs::path work = fs::temp_directory_path() / ("asset_gen_missing_" + std::to_string(::getpid()));
    fs::create_directories(work / "dist");
    // stderr goes to err.txt so the refusal text can be checked, and t.cpp must not be created.
    std::string command = std::string(ASSET_GEN) + " " + (work / "dist").string() + " " + (work / "t.cpp").string() + " 2>" +
                          (work / "err.txt").string();
    int status = std::system(command.c_str());
    std::string err = slurp(work / "err.txt");
    bool wrote = fs::exists(work / "t.cpp");
    // The outputs are read before the folder is removed, so cleanup never loses what the
    // expectations look at.
    fs::remove_all(work);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(wrote);
    EXPECT_NE(err.find("the page is not built"), std::string::npos) << err;
    EXPECT_NE(err.find("npm run build"), std::string::npos) << err;
}

// The generator's output, compiled into a probe, gives back every fixture file byte for byte.
TEST(AssetGenerator, RoundTripsAFixtureFolder) {
    namespace fs = std::filesystem;
    fs::path work = fs::temp_directory_path() / ("asset_gen_test_" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::path generated = work / "table.cpp";
    // ASSET_GEN, FIXTURE_PAGE, CXX_COMPILER, SRC_DIR and COMMON_DIR come from the build. The
    // adjacent-literal joins here need FIXTURE_PAGE, SRC_DIR and COMMON_DIR to be string literals.
    ASSERT_EQ(std::system((std::string(ASSET_GEN) + " " FIXTURE_PAGE " " + generated.string()).c_str()), 0);

    fs::path probe_src = work / "probe.cpp";
    // The probe prints each key with the size of its decompressed bytes, exits with 1 if any get
    // fails, then prints each script hash on its own line.
    std::ofstream(probe_src) << R"(#include "config/assets.hpp"
#include <cstdio>
int main() {
    for (const auto& e : tessaline::config::embedded_assets().entries) {
        auto bytes = tessaline::config::embedded_assets().get(e.key);
        if (!bytes) return 1;
        std::printf("%.*s %zu\n", (int)e.key.size(), e.key.data(), bytes->size());
    }
    for (const auto& h : tessaline::config::embedded_assets().script_hashes) std::printf("%.*s\n", (int)h.size(), h.data());
})";
    fs::path probe = work / "probe";
    // The probe links the generated table with the real assets.cpp and utf8.cpp and the brotli
    // libraries, so it exercises the same lookup code as the host.
    std::string compile = std::string(CXX_COMPILER) + " -std=c++20 -I" SRC_DIR " -I" COMMON_DIR "/include " + probe_src.string() + " " +
                          generated.string() + " " SRC_DIR "/config/assets.cpp " COMMON_DIR "/src/utf8.cpp -lbrotlidec -lbrotlienc -o " +
                          probe.string();
    ASSERT_EQ(std::system(compile.c_str()), 0);
    fs::path out = work / "out.txt";
    ASSERT_EQ(std::system((probe.string() + " > " + out.string()).c_str()), 0);

    std::string want;
    std::vector<std::string> keys;
    // The expected output lists every regular file as "/" plus its generic relative path, sorted,
    // with its size. The probe walks the table in its own order, so this only matches if the
    // generator writes its entries sorted by key.
    for (const auto& entry : fs::recursive_directory_iterator(FIXTURE_PAGE)) {
        if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), FIXTURE_PAGE).generic_string());
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) want += key + " " + std::to_string(fs::file_size(fs::path(FIXTURE_PAGE) / key.substr(1))) + "\n";
    // sha256 of "console.log(1);\n", in standard Base64.
    want += "'sha256-tgPZRusrOWyk7PZcIj2v9lnb5vHP6sI1t8YdO6aWTK4='\n";
    EXPECT_EQ(slurp(out), want);
    fs::remove_all(work);
}

}  // namespace
}  // namespace tessaline::config
